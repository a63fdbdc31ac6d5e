// Interned names, texts, the `with` statement, error chaining and raising, unpacking and snapshots.
#include "qv/objects.hpp"

#include <string>
#include <unordered_map>

namespace qv {
namespace {

// Looks names up by their text without building a std::string per request.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

PyObject *name(std::string_view text) {
    // Interned strings live as long as the interpreter, so the table holds
    // them for the process; its size is the count of distinct names asked for.
    static auto *table = new std::unordered_map<std::string, PyObject *, TextHash, std::equal_to<>>();
    if (auto found = table->find(text); found != table->end()) return found->second;
    PyObject *interned = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!interned) throw py::error_already_set();
    PyUnicode_InternInPlace(&interned);
    table->emplace(std::string(text), interned);
    return interned;
}

PyObject *keyword_names(std::initializer_list<std::string_view> names) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t index = 0;
    for (std::string_view text : names) PyTuple_SET_ITEM(tuple, index++, Py_NewRef(name(text)));
    return tuple;
}

py::object text(py::handle value) {
    return steal(PyObject_Format(value.ptr(), QV_NAME("")));
}

py::object text(py::handle value, const char *spec) {
    return steal(PyObject_Format(value.ptr(), name(spec)));
}

std::string utf8_keeping_surrogates(py::handle text) {
    py::object encoded = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

py::object text_keeping_surrogates(std::string_view bytes) {
    return steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

py::object join(std::initializer_list<py::handle> pieces) {
    // A tuple of the pieces, filled before any Python code runs, so nothing
    // can change it while the join reads it.
    py::object parts = steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t index = 0;
    for (py::handle piece : pieces) PyTuple_SET_ITEM(parts.ptr(), index++, Py_NewRef(piece.ptr()));
    return steal(PyUnicode_Join(QV_NAME(""), parts.ptr()));
}

void chain_context(py::handle error, py::handle context) {
    if (!error || !context || error.is(context)) return;
    // As the interpreter does when it sets a context: a chain from `context`
    // that already reaches `error` is cut there, so no cycle forms.
    PyObject *link = context.ptr();
    while (true) {
        PyObject *next = PyException_GetContext(link);
        if (!next) break;
        Py_DECREF(next);  // the chain holds it
        if (next == error.ptr()) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = next;
    }
    PyException_SetContext(error.ptr(), Py_NewRef(context.ptr()));
}

[[noreturn]] void raise_multiple_values(py::handle callable_text, py::handle keyword) {
    PyErr_Format(PyExc_TypeError, messages::multiple_values, callable_text.ptr(), keyword.ptr());
    throw py::error_already_set();
}

HandledScope::HandledScope(const py::error_already_set &error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error.value().ptr());
}

HandledScope::~HandledScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ---------------------------------------------------------------------------
// with

namespace {

// A special method found on the type and bound to the instance, as the
// interpreter looks up `__enter__` and `__exit__`; nullptr without an error
// when the type has none.
PyObject *lookup_special(PyObject *object, PyObject *method_name) {
    PyObject *found = _PyType_Lookup(Py_TYPE(object), method_name);  // borrowed
    if (!found) return nullptr;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return Py_NewRef(found);
    return get(found, object, reinterpret_cast<PyObject *>(Py_TYPE(object)));
}

}  // namespace

With::With(py::handle manager) {
    PyObject *enter = lookup_special(manager.ptr(), QV_NAME("__enter__"));
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object owned_enter = py::reinterpret_steal<py::object>(enter);
    PyObject *exit = lookup_special(manager.ptr(), QV_NAME("__exit__"));
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object owned_exit = py::reinterpret_steal<py::object>(exit);
    value_ = call(owned_enter);
    exit_ = std::move(owned_exit);
}

void With::exit() {
    py::object exit = std::move(exit_);
    if (exit) call(exit, Py_None, Py_None, Py_None);
}

bool With::exit_with(const py::error_already_set &error) {
    py::object exit = std::move(exit_);
    if (!exit) return false;
    py::handle value = error.value();
    // An error raised in C has no traceback yet: `__exit__` then gets None.
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    PyObject *stack[] = {nullptr, reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr(),
                         traceback ? traceback.ptr() : Py_None};
    PyObject *swallowed;
    {
        // `__exit__` runs while the block's error is the one being handled.
        HandledScope handled(error);
        swallowed = PyObject_Vectorcall(exit.ptr(), stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (!swallowed) {
        // The error of `__exit__` replaces the block's, which becomes its context.
        py::error_already_set replacement;
        chain_context(replacement.value(), value);
        throw replacement;
    }
    py::object answer = py::reinterpret_steal<py::object>(swallowed);
    try {
        return truth(answer);
    } catch (py::error_already_set &replacement) {
        chain_context(replacement.value(), value);
        throw;
    }
}

With::~With() {
    // Without the interpreter lock (a thread being ended at interpreter exit)
    // nothing may touch Python.
    if (!exit_ || !PyGILState_Check()) return;
    // Reached only when a C++ exception that is no Python error leaves the
    // block: the manager still leaves, whatever error was in flight stays in
    // flight, and an error of `__exit__` itself, which a destructor cannot
    // raise, is reported as unraisable.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *result = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (result) Py_DECREF(result);
    else PyErr_WriteUnraisable(exit_.ptr());
    PyErr_SetRaisedException(saved);
}

// ---------------------------------------------------------------------------
// Errors, unpacking and snapshots

void raise_with_context(PyObject *type, py::handle message, const py::error_already_set &context) {
    PyObject *error = PyObject_CallOneArg(type, message.ptr());
    if (!error) throw py::error_already_set();
    // Implicit chaining only: the caught error becomes the context, never the cause.
    PyException_SetContext(error, Py_NewRef(context.value().ptr()));
    PyErr_SetRaisedException(error);
    throw py::error_already_set();
}

void raise_with_context(PyObject *type, const std::string &message, const py::error_already_set &context) {
    raise_with_context(type, py::str(message), context);
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Through Python text, so a message with an embedded NUL is not cut short.
void raise(PyObject *type, const std::string &message) { raise(type, py::str(message)); }

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        // Only a value the interpreter cannot iterate at all gets its wording;
        // a TypeError raised by the value's own __iter__ passes through.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    std::vector<py::object> values;
    values.reserve(count);
    while (values.size() < count) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                             static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(values.size()));
            throw py::error_already_set();
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) {
        // The interpreter names no count of the values here, whatever the iterable.
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(count));
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

std::vector<std::pair<py::object, py::object>> items_snapshot(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> pairs;
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
        // Nothing here runs Python code, so the dict cannot change under the walk.
        while (PyDict_Next(mapping.ptr(), &position, &key, &value))
            pairs.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        return pairs;
    }
    py::object copy = steal(PyDict_New());
    check(PyDict_Merge(copy.ptr(), mapping.ptr(), 1));
    return items_snapshot(copy);
}

}  // namespace qv
