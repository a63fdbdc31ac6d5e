// quelvar_sdk.fast.ood.embeddings: a chat dataset's reference embeddings.
//
// Every message of every row becomes one text vector (its text behind a fixed
// prefix) and every image one image vector, each with the integer role code of
// its source. Texts and images wait in pending lists until both together reach
// a memory batch, and are then encoded in small compute slices; each modality
// stops at `max_samples`, and the walk over the dataset ends as soon as both
// are full. The caller stores the four results as a recipe's reference files.
#include "qv/binding.hpp"

namespace {

namespace py = pybind11;
using qv::Call;

// `count >= limit` with the caller's limit compared as Python compares integers.
bool reached(Py_ssize_t count, py::handle limit) {
    return qv::compare(py::int_(count), limit, Py_GE);
}

void append(py::handle list, py::handle value) {
    qv::check(PyList_Append(list.ptr(), value.ptr()));
}

// `sequence[start:stop]` with Python's slice rules (None for an open end).
py::object slice_of(py::handle sequence, py::handle start, py::handle stop) {
    py::object range = qv::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return qv::get_item(sequence, range);
}

// ---------------------------------------------------------------------------
// Pending items and kept vectors of one modality

/// One modality's lists and counter, the locals of one call.
struct Modality {
    py::object model;                  ///< the embedding model that encodes this modality
    py::list pending = py::list();     ///< items waiting to be encoded
    py::list pending_roles = py::list();
    py::object vectors = py::list();   ///< kept vectors, in encoding order
    py::object roles = py::list();     ///< their role codes
    Py_ssize_t collected = 0;          ///< items handed to the model so far, cut ones included
};

// Encodes the pending items slice by slice until they run out or the modality
// reaches `max_samples`; then the kept lists are cut back to the cap.
void flush(Modality &modality, py::handle max_samples, py::handle compute_batch_size) {
    py::object starts = qv::call(reinterpret_cast<PyObject *>(&PyRange_Type), py::int_(0),
                                 py::int_(qv::length(modality.pending)), compute_batch_size);
    py::object iterator = qv::steal(PyObject_GetIter(starts.ptr()));
    py::object encode = qv::get_attr(modality.model, QV_NAME("encode"));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        py::object start = py::reinterpret_steal<py::object>(next);
        py::object stop = qv::steal(PyNumber_Add(start.ptr(), compute_batch_size.ptr()));
        py::object batch = slice_of(modality.pending, start, stop);
        py::object batch_roles = slice_of(modality.pending_roles, start, stop);
        py::object encoded = qv::call_kw(encode, QV_KEYWORDS("show_progress_bar"), batch, Py_False);
        py::object vectors = qv::steal(PyObject_GetIter(encoded.ptr()));
        while (PyObject *vector = PyIter_Next(vectors.ptr())) {
            py::object kept = py::reinterpret_steal<py::object>(vector);
            append(modality.vectors, kept);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        qv::check(PyList_SetSlice(modality.roles.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, batch_roles.ptr()));
        modality.collected += qv::length(batch);
        if (reached(modality.collected, max_samples)) {
            modality.vectors = slice_of(modality.vectors, py::none(), max_samples);
            modality.roles = slice_of(modality.roles, py::none(), max_samples);
            return;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

void clear_pending(Modality &modality) {
    modality.pending = py::list();
    modality.pending_roles = py::list();
}

py::object result_vectors(const Call &call, const Modality &modality) {
    if (qv::length(modality.vectors) == 0) return py::none();
    return qv::call_method(call.global(QV_NAME("np")), QV_NAME("array"), modality.vectors);
}

py::object result_roles(const Modality &modality) {
    if (qv::length(modality.vectors) == 0) return py::none();
    return modality.roles;
}

// ---------------------------------------------------------------------------
// Functions

py::object load_sentence_transformer(Call &call, py::handle model_name_or_path) {
    py::object path = qv::get_attr(call.global(QV_NAME("os")), QV_NAME("path"));
    py::object model_class = call.global(QV_NAME("SentenceTransformer"));
    // A local directory is read as it is; anything else is a model-hub identifier.
    if (qv::truth(qv::call_method(path, QV_NAME("exists"), model_name_or_path)) &&
        qv::truth(qv::call_method(path, QV_NAME("isdir"), model_name_or_path)))
        return qv::call(model_class, model_name_or_path);
    return qv::call(model_class, model_name_or_path);
}

py::object compute_embeddings(Call &call, py::handle dataset, py::handle preprocessor, py::handle text_model_name,
                              py::handle image_model_name, py::handle text_prefix, py::handle max_samples,
                              py::handle memory_batch_size, py::handle compute_batch_size) {
    py::object loader = call.global("load_sentence_transformer");
    Modality texts, images;
    texts.model = qv::call(loader, text_model_name);
    images.model = qv::call(loader, image_model_name);

    py::object role_table = call.global("Role_2_Int");
    py::object user_code = qv::get_attr(qv::get_attr(call.global("Role2Int"), QV_NAME("USER")), QV_NAME("value"));
    py::object progress_class = call.global("Progress");
    py::list columns;
    columns.append(qv::call(call.global("SpinnerColumn")));
    for (py::handle column : py::tuple(qv::call_method(progress_class, QV_NAME("get_default_columns"))))
        columns.append(column);
    columns.append(qv::call(call.global("TimeElapsedColumn")));
    py::object progress = qv::steal(PyObject_CallObject(progress_class.ptr(), py::tuple(columns).ptr()));

    qv::with(progress, [&] {
        py::object task = qv::call_method_kw(progress, QV_NAME("add_task"), QV_KEYWORDS("total"),
                                             py::str("Processing dataset"), py::int_(qv::length(dataset)));
        py::object rows = qv::steal(PyObject_GetIter(dataset.ptr()));
        while (PyObject *next = PyIter_Next(rows.ptr())) {
            py::object row = py::reinterpret_steal<py::object>(next);
            py::object processed = qv::call(preprocessor, row);

            py::object messages = qv::steal(PyObject_GetIter(qv::get_attr(processed, QV_NAME("messages")).ptr()));
            while (PyObject *item = PyIter_Next(messages.ptr())) {
                py::object message = py::reinterpret_steal<py::object>(item);
                py::object role_text = qv::get_attr(qv::get_attr(message, QV_NAME("role")), QV_NAME("value"));
                py::object code = qv::get_or(role_table, role_text, user_code);
                py::object content = qv::text(qv::get_attr(message, QV_NAME("content")));
                append(texts.pending, qv::steal(PyUnicode_Concat(text_prefix.ptr(), content.ptr())));
                append(texts.pending_roles, code);
            }
            if (PyErr_Occurred()) throw py::error_already_set();

            // A failing read of `images` counts as a row without images.
            py::object row_images;
            PyObject *found = PyObject_GetAttr(processed.ptr(), QV_NAME("images"));
            if (found) {
                row_images = py::reinterpret_steal<py::object>(found);
            } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
            if (row_images && qv::truth(row_images)) {
                py::object iterator = qv::steal(PyObject_GetIter(row_images.ptr()));
                while (PyObject *image = PyIter_Next(iterator.ptr())) {
                    py::object kept = py::reinterpret_steal<py::object>(image);
                    append(images.pending, kept);
                    append(images.pending_roles, user_code);
                }
                if (PyErr_Occurred()) throw py::error_already_set();
            }

            if (reached(qv::length(texts.pending) + qv::length(images.pending), memory_batch_size)) {
                if (qv::length(texts.pending) > 0) {
                    flush(texts, max_samples, compute_batch_size);
                    clear_pending(texts);
                }
                if (qv::length(images.pending) > 0) {
                    flush(images, max_samples, compute_batch_size);
                    clear_pending(images);
                }
            }
            qv::call_method_kw(progress, QV_NAME("update"), QV_KEYWORDS("advance"), task, py::int_(1));
            if (reached(texts.collected, max_samples) && reached(images.collected, max_samples)) break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    });

    // What is still pending is encoded only for a modality below its cap.
    if (qv::length(texts.pending) > 0 && !reached(texts.collected, max_samples)) flush(texts, max_samples, compute_batch_size);
    if (qv::length(images.pending) > 0 && !reached(images.collected, max_samples))
        flush(images, max_samples, compute_batch_size);

    return py::make_tuple(result_vectors(call, texts), result_vectors(call, images), result_roles(texts),
                          result_roles(images));
}

}  // namespace

QV_MODULE(embeddings) {
    m.doc("A chat dataset's reference embeddings.\n"
          "\n"
          "compute_embeddings turns every message of every row into one text vector (its\n"
          "text behind a fixed prefix) and every image into one image vector, each with\n"
          "the integer role code of its source, at most max_samples per modality. A model\n"
          "name that is not a local directory is fetched from the model hub by\n"
          "sentence-transformers; the defaults are such names.");
    m.import("os");
    m.import("logging");
    m.import("numpy", "np");
    m.from("sentence_transformers", {"SentenceTransformer"});
    // The package binds the class under the module's own name, so the module
    // whose logger is silenced is taken by its full name.
    py::object library_module = py::module_::import("importlib").attr("import_module")(
        "sentence_transformers.SentenceTransformer");
    m.bind("logger", library_module.attr("logger"));
    m.from("rich.progress", {"Progress", "SpinnerColumn", "TimeElapsedColumn"});
    m.from("quelvar_sdk.dto.model", {"Role2Int"});

    py::object roles = m.global("Role2Int");
    py::dict role_table;
    role_table["system"] = roles.attr("SYSTEM").attr("value");
    role_table["user"] = roles.attr("USER").attr("value");
    role_table["assistant"] = roles.attr("ASSISTANT").attr("value");
    m.bind("Role_2_Int", role_table);

    m.global("logger").attr("setLevel")("ERROR");
    py::object logging = m.global("logging");
    logging.attr("getLogger")("sentence_transformers").attr("setLevel")(logging.attr("ERROR"));
    logging.attr("getLogger")("transformers").attr("setLevel")(logging.attr("ERROR"));

    m.def("load_sentence_transformer(model_name_or_path: str)", load_sentence_transformer,
          "Load a sentence-transformers model: from the local directory when the model is already downloaded, "
          "otherwise from the model hub.");
    m.def("compute_embeddings(dataset, preprocessor, text_model_name: str = \"intfloat/multilingual-e5-small\", "
          "image_model_name: str = \"sentence-transformers/clip-ViT-B-32\", text_prefix: str = \"query: \", "
          "max_samples: int = 2000, memory_batch_size: int = 32, compute_batch_size: int = 2) "
          "-> tuple[np.ndarray | None, np.ndarray | None, list | None, list | None]",
          compute_embeddings,
          "Embed every message text (behind the prefix) and every image of a dataset, with role codes; "
          "at most max_samples vectors per modality. Returns (text vectors, image vectors, text roles, "
          "image roles), each None when that modality has no vector.");
}
