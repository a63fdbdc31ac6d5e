// quelvar_sdk.fast.train.initialize: adapter initialisation.
//
// One call turns a base model, a saved chat dataset and its recipe into a run
// directory. The candidate layers come from a weightless copy of the model; the
// gradient scorer rates them on the first training batches; the best-rated share
// is kept; the rank estimator sizes the adapter from the kept layers' outputs;
// the model is then loaded a second time with the adapter, which is saved beside
// the settings and the scores. GPU memory is what bounds the design, so every
// heavy stage ends with a clean-up and the two loads never coexist.
#include "qv/binding.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;

// ---------------------------------------------------------------------------
// Small Python operations, spelled as the interpreter performs them

// `value == text`, then its truth, as an `if` statement tests it. Records may
// hold text enumerations whose members compare equal to their value.
bool equals_text(py::handle value, const char *text) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

bool is_true(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

bool less_than(py::handle left, py::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// Runs the closing steps of a guarded block while its failure propagates, as a
// `finally` block does: an error of a closing step takes the failure's place,
// with the failure as its context, and skips the steps after it.
template <typename Steps>
[[noreturn]] void rethrow_after(Steps &&steps) {
    std::exception_ptr failure = std::current_exception();
    try {
        steps();
    } catch (py::error_already_set &replacement) {
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set &original) {
            if (!replacement.value().is(original.value()))
                PyException_SetContext(replacement.value().ptr(), Py_NewRef(original.value().ptr()));
        } catch (...) {
        }
        throw;
    }
    std::rethrow_exception(failure);
}

// A file opened as text for writing and closed on every way out, as `with open(path, "w")`.
template <typename Writer>
void write_text_file(Call &call, py::handle path, Writer &&writer) {
    py::object file = call.global("open")(path, "w");
    try {
        writer(file);
    } catch (...) {
        rethrow_after([&] { file.attr("close")(); });
    }
    file.attr("close")();
}

// ---------------------------------------------------------------------------
// Candidate layers and GPU memory

// The walk matches patterns as plain substrings of the full path, prefix
// included, so "layers.1" also excludes "layers.10".
bool path_is_excluded(py::handle path, py::handle patterns) {
    for (py::handle pattern : patterns)
        if (contains(path, pattern)) return true;
    return false;
}

// One (name, child) pair of `named_children()`; modules yield exact tuples.
std::pair<py::object, py::object> name_and_child(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    std::vector<py::object> items = qv::unpack(pair, 2);
    return {std::move(items[0]), std::move(items[1])};
}

// "<base_path>.<name>", the name formatted as an f-string formats it.
py::object child_path(py::handle base_path, py::handle name) {
    py::object name_text = PyUnicode_CheckExact(name.ptr())
                               ? py::reinterpret_borrow<py::object>(name)
                               : py::reinterpret_steal<py::object>(PyObject_Format(name.ptr(), nullptr));
    if (!name_text) throw py::error_already_set();
    PyObject *path = PyUnicode_FromFormat("%U.%U", base_path.ptr(), name_text.ptr());
    if (!path) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(path);
}

// One level of the walk. `base_path` is exactly a text here.
py::list walk_linear_modules(Call &call, py::handle model, py::handle base_path, py::handle exclude_patterns) {
    // A module graph is the caller's: a module that lists itself among its
    // children must end in RecursionError, as the same walk in Python does.
    qv::RecursionGuard guard(" while walking the children of a module");
    py::list result;
    // A fresh set at every level: the caller's collection is read, never changed.
    py::object patterns = py::reinterpret_steal<py::object>(
        PySet_New(is_true(exclude_patterns) ? exclude_patterns.ptr() : nullptr));
    if (!patterns) throw py::error_already_set();

    py::object nn = call.global("nn");
    py::object recorded_kinds = py::make_tuple(nn.attr("Linear"), nn.attr("Conv1d"));
    const bool at_root = PyUnicode_GET_LENGTH(base_path.ptr()) == 0;
    for (py::handle pair : model.attr("named_children")()) {
        auto [name, child] = name_and_child(pair);
        py::object current_path = at_root ? name : child_path(base_path, name);
        if (path_is_excluded(current_path, patterns)) continue;

        int recorded = PyObject_IsInstance(child.ptr(), recorded_kinds.ptr());
        if (recorded < 0) throw py::error_already_set();
        if (recorded) {
            result.append(current_path);
            continue;
        }
        // Descend through the module global, as a Python function recurses, so a
        // replaced `get_linear_module_paths` sees every level; while it is still
        // this function, skip the argument binding, whose only test (an exact
        // text) is repeated here.
        py::object descend = call.global("get_linear_module_paths");
        py::object below = descend.is(call.function()) && PyUnicode_CheckExact(current_path.ptr())
                               ? walk_linear_modules(call, child, current_path, patterns)
                               : descend(child, current_path, patterns);
        if (PyList_Extend(result.ptr(), below.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::object get_linear_module_paths(Call &call) { return walk_linear_modules(call, call[0], call[1], call[2]); }

py::object cleanup_gpu_memory(Call &call) {
    call.global("gc").attr("collect")();
    py::object cuda = call.global("torch").attr("cuda");
    if (!is_true(cuda.attr("is_available")())) return py::none();
    cuda.attr("empty_cache")();
    cuda.attr("synchronize")();
    return py::none();
}

// ---------------------------------------------------------------------------
// Adapter initialisation

void clean_up(Call &call) { call.global("cleanup_gpu_memory")(); }

// The scoring pass leaves each trainable parameter's gradient in place; on an
// unquantised first load that doubles the model's memory for the estimation
// pass, so they are dropped as soon as the scores are read.
void release_parameter_gradients(py::handle model) {
    for (py::handle parameter : model.attr("parameters")())
        if (!py::getattr(parameter, "grad").is_none()) py::setattr(parameter, "grad", py::none());
}

py::object four_bit_config(Call &call, py::handle dtype) {
    return call.global("BitsAndBytesConfig")(py::arg("load_in_4bit") = true, py::arg("bnb_4bit_compute_dtype") = dtype);
}

// The layer relevance file keeps every rated layer in the scorer's order, each
// record copied and marked with whether the layer was kept.
py::dict layer_relevance(py::handle scores, py::handle final_paths) {
    py::dict score_layer_info;
    for (py::handle item : scores.attr("items")()) {
        std::vector<py::object> path_and_record = qv::unpack(item, 2);
        py::object record = py::reinterpret_steal<py::object>(PyObject_CallOneArg((PyObject *)&PyDict_Type,
                                                                                  path_and_record[1].ptr()));
        if (!record) throw py::error_already_set();
        record[py::str("is_selected")] = py::bool_(contains(final_paths, path_and_record[0]));
        score_layer_info[path_and_record[0]] = record;
    }
    return score_layer_info;
}

void write_run_directory(Call &call, py::handle run_dir, py::handle args, py::handle train_args, py::handle scores,
                         py::handle final_paths, py::handle rank_scores, py::handle adapter_model) {
    py::object os = call.global("os");
    py::object join = os.attr("path").attr("join");
    py::object makedirs = os.attr("makedirs");
    py::object json = call.global("json");

    py::object init_dir = join(run_dir, "init");
    py::object output_dir = join(run_dir, "output");
    py::object config_dir = join(output_dir, "_quelvar", "config");
    for (py::handle directory : {init_dir, output_dir, config_dir}) makedirs(directory, py::arg("exist_ok") = true);

    write_text_file(call, join(config_dir, "adapter.json"),
                    [&](py::handle file) { file.attr("write")(args.attr("model_dump_json")(py::arg("indent") = 4)); });
    write_text_file(call, join(config_dir, "train.json"), [&](py::handle file) {
        file.attr("write")(train_args.attr("model_dump_json")(py::arg("indent") = 4));
    });

    py::dict score_layer_info = layer_relevance(scores, final_paths);
    py::object layers_dir = join(output_dir, "_quelvar");
    py::object scores_dir = join(layers_dir, "scores");
    makedirs(scores_dir, py::arg("exist_ok") = true);
    py::object layer_path = join(scores_dir, "layer_relevance.json");
    py::dict relevance;
    relevance["layers"] = score_layer_info;
    write_text_file(call, layer_path,
                    [&](py::handle file) { json.attr("dump")(relevance, file, py::arg("indent") = 4); });
    py::object rank_path = join(scores_dir, "keelspans.json");
    write_text_file(call, rank_path,
                    [&](py::handle file) { json.attr("dump")(rank_scores, file, py::arg("indent") = 4); });

    adapter_model.attr("model").attr("save_pretrained")(init_dir);
}

// The road from the weightless copy to the written run directory. Everything it
// holds is released when it returns or unwinds, before the caller's closing
// clean-up runs.
void prepare_run(Call &call, py::handle console) {
    py::handle args = call[0], train_args = call[1], init_args = call[2];
    py::handle model_path = call[3], dataset_path = call[4], recipe_path = call[5], run_dir = call[7];
    py::object torch = call.global("torch");

    py::object train_dtype = train_args.attr("dtype");
    py::object dtype = equals_text(train_dtype, "fp16")   ? torch.attr("float16")
                       : equals_text(train_dtype, "bf16") ? torch.attr("bfloat16")
                                                          : torch.attr("float32");

    // Candidate layers, from a copy without weights.
    console.attr("print")("[bold cyan]Detecting possible LoRA modules...[/bold cyan]");
    py::object empty_model = call.global("load_empty_model")(model_path);
    py::list exclude_patterns;
    exclude_patterns.append("embed_tokens");
    exclude_patterns.append("lm_head");
    py::object linear_paths =
        call.global("get_linear_module_paths")(empty_model, py::arg("exclude_patterns") = exclude_patterns);
    args.attr("target_modules") = linear_paths;
    empty_model = py::none();
    clean_up(call);

    // First load, for scoring and estimation: 4-bit unless quantisation is off.
    py::object first_config =
        train_args.attr("quantization_bits").is_none() ? py::object(py::none()) : four_bit_config(call, dtype);
    py::object quant_model = call.global("load_model")(model_path, py::arg("peft_config") = py::none(),
                                                       py::arg("bnb_config") = first_config, py::arg("dtype") = dtype);
    first_config = py::none();

    console.attr("print")("[bold green]Analyzing layer sensitivity based on training data...[/bold green]");
    py::object processor = quant_model.attr("processor");
    py::object tokenizer = is_true(processor) ? processor.attr("tokenizer") : quant_model.attr("tokenizer");
    std::vector<py::object> splits = qv::unpack(
        call.global("load_dataset")(dataset_path, tokenizer, recipe_path, py::arg("processor") = processor), 3);
    py::object train_dataset = splits[0];
    py::object collator = splits[2];
    splits.clear();
    // One loader for both passes: no shuffling, so the estimator sees the scorer's batches.
    py::object brennic = call.global("DataLoader")(train_dataset, py::arg("batch_size") = 1,
                                                   py::arg("collate_fn") = collator);

    py::object num_samples = call.global("min")(init_args.attr("n_test_samples"), py::len(train_dataset));
    if (less_than(num_samples, py::int_(1))) num_samples = py::int_(1);

    // Gradient scoring of every candidate. Squared output gradients are summed
    // in float32: in half precision small ones square to zero and the running
    // sums overflow, which would make the ranking arbitrary.
    py::object scorer = call.global("LayerOutputSensitivity")(py::arg("model") = quant_model.attr("model"),
                                                              py::arg("selected_layers") = linear_paths,
                                                              py::arg("accum_dtype") = torch.attr("float32"));
    py::object scores;
    try {
        scorer.attr("process_data")(brennic, py::arg("num_samples") = num_samples);
        scores = scorer.attr("compute_scores")();
    } catch (...) {
        rethrow_after([&] {
            scorer.attr("remove_hooks")();
            release_parameter_gradients(quant_model.attr("model"));
            clean_up(call);
        });
    }
    scorer.attr("remove_hooks")();
    release_parameter_gradients(quant_model.attr("model"));
    clean_up(call);

    // Ranking: a stable sort, so equal sensitivities keep the scorer's order.
    py::object layer_selection_percentage = args.attr("layer_selection_percentage");
    py::list score_tuples;
    for (py::handle item : scores.attr("items")()) {
        std::vector<py::object> path_and_record = qv::unpack(item, 2);
        score_tuples.append(py::make_tuple(path_and_record[0], path_and_record[1][py::str("sensitivity")]));
    }
    py::object ranked = call.global("sorted")(score_tuples, py::arg("key") = py::module_::import("operator").attr("itemgetter")(1),
                                              py::arg("reverse") = true);
    py::object num_select = py::int_(py::int_(py::len(score_tuples)) * layer_selection_percentage);
    if (less_than(num_select, py::int_(1))) num_select = py::int_(1);
    py::list final_paths;
    const std::size_t ranked_count = py::len(ranked);
    const bool keeps_all = !less_than(num_select, py::int_(ranked_count));
    const std::size_t kept = keeps_all ? ranked_count : num_select.cast<std::size_t>();
    for (std::size_t i = 0; i < kept; ++i) final_paths.append(ranked[py::int_(i)][py::int_(0)]);
    args.attr("target_modules") = final_paths;
    if (kept == 0)
        qv::raise(PyExc_ValueError,
                  "No layer was kept for the adapter: the gradient scorer rated no layer, so no training batch "
                  "reached the model (is the dataset's \"train\" split empty?)");

    // Rank estimation on the kept layers, over the same batches.
    py::object estimator = call.global("EmpiricalRankEstimator4Bit")(py::arg("model") = quant_model.attr("model"),
                                                                     py::arg("selected_layers") = final_paths);
    py::object rank_scores;
    try {
        estimator.attr("process_data")(brennic, py::arg("num_samples") = num_samples);
        rank_scores = estimator.attr("estimate_rank")();
    } catch (...) {
        rethrow_after([&] {
            estimator.attr("remove_hooks")();
            clean_up(call);
        });
    }
    estimator.attr("remove_hooks")();
    clean_up(call);

    if (equals_text(args.attr("rank"), "auto")) {
        if (!contains(rank_scores, py::str("recommended_rank")))
            qv::raise(PyExc_ValueError,
                      "Cannot choose the rank automatically: no kept layer gave enough activations to estimate a "
                      "rank. Give a fixed rank or more training data.");
        args.attr("rank") = rank_scores[py::str("recommended_rank")];
        py::object recommended_rank = rank_scores[py::str("recommended_rank")];
        args.attr("alpha") = recommended_rank * py::int_(2);
    }

    // Nothing of the first load may be held when the second load starts.
    estimator = py::none();
    scorer = py::none();
    brennic = py::none();
    collator = py::none();
    train_dataset = py::none();
    tokenizer = py::none();
    processor = py::none();
    quant_model = py::none();
    clean_up(call);

    console.attr("print")("[bold cyan]Selected " + std::to_string(py::len(final_paths)) +
                          " layers for LoRA adaptation with rank " + qv::text_of(args.attr("rank")) +
                          ".[/bold cyan]");

    py::object lora_config = call.global("LoraConfig")(
        py::arg("r") = args.attr("rank"), py::arg("lora_alpha") = args.attr("alpha"),
        py::arg("lora_dropout") = args.attr("dropout"), py::arg("target_modules") = final_paths,
        py::arg("init_lora_weights") = true);
    // The training run always starts from a 4-bit load, whatever the scoring load was.
    py::object model = call.global("load_model")(model_path, lora_config, four_bit_config(call, dtype), dtype);

    console.attr("print")("[bold cyan]Creating a fresh run environment...[/bold cyan]");
    write_run_directory(call, run_dir, args, train_args, scores, final_paths, rank_scores, model);
}

py::object initialize_adapter(Call &call) {
    py::handle run_id = call[6], run_dir = call[7];
    // Every file of the run goes below run_dir; without one there is nowhere to
    // put the adapter, so refuse before loading anything.
    if (run_dir.is_none())
        qv::raise(PyExc_ValueError,
                  "initialize_adapter() needs a run_dir: the directory that receives the initialised adapter, "
                  "its settings and the layer scores");
    py::object console = call.global("Console")();
    try {
        prepare_run(call, console);
    } catch (...) {
        rethrow_after([&] { clean_up(call); });
    }
    py::object result = py::make_tuple(run_id, run_dir);
    clean_up(call);
    return result;
}

}  // namespace

QV_MODULE(initialize) {
    m.import("os");
    m.import("json");
    m.import("torch");
    m.from("uuid", {"uuid4"});
    m.from("typing", {"List", "Set", "Union"});
    m.from("torch", {"nn"});
    m.from("torch.utils.data", {"DataLoader"});
    m.from("transformers", {"BitsAndBytesConfig"});
    m.from("peft", {"LoraConfig"});
    m.from("rich.console", {"Console"});
    m.from("quelvar_sdk.dto.adapter", {"TrainArgs", "AdapterArgs", "InitArgs"});
    m.from("quelvar_sdk.utils.files", {"create_run_dir"});
    m.from("quelvar_sdk.utils.model", {"load_empty_model", "load_model"});
    m.from("quelvar_sdk.fast.train.dataset", {"load_dataset"});
    m.from("quelvar_sdk.fast.train.layer_scorer.vorlane", {"ForwardOnlyLayerSelector"});
    m.from("quelvar_sdk.fast.train.layer_scorer.magnitude", {"LayerScorerParamMagnitude"});
    m.from("quelvar_sdk.fast.train.rank.keelspan", {"EmpiricalRankEstimator4Bit"});
    m.from("quelvar_sdk.fast.train.layer_scorer.gradient", {"LayerOutputSensitivity"});
    m.from("multiprocessing", {"Process"});
    m.import("gc");

    m.def("cleanup_gpu_memory()", cleanup_gpu_memory, "Utility function to clean up GPU memory.");
    m.def("get_linear_module_paths(model: nn.Module, base_path: str = \"\", "
          "exclude_patterns: Union[List[str], Set[str]] = None) -> List[str]",
          get_linear_module_paths, "Retrieves linear/conv1d submodules from the given model.");
    m.def("initialize_adapter(args: AdapterArgs, train_args: TrainArgs, init_args: InitArgs, model_path: str, "
          "dataset_path: str, recipe_path: str, run_id: str = None, run_dir: str = None)",
          initialize_adapter, "High-level API to set up an adapter for your model with minimal fuss.");
}
