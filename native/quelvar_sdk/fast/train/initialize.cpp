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
#include "qv/console.hpp"

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;

// A file opened as text for writing, as `with open(path, "w") as file:`.
template <typename Writer>
void write_text_file(Call &call, py::handle path, Writer &&writer) {
    qv::with(call.global("open")(path, "w"), [&](const py::object &file) { writer(file); });
}

// ---------------------------------------------------------------------------
// Candidate layers and GPU memory

// The walk matches patterns as plain substrings of the full path, prefix
// included, so "layers.1" also excludes "layers.10".
bool path_is_excluded(py::handle path, py::handle patterns) {
    for (py::handle pattern : patterns)
        if (qv::contains(path, pattern)) return true;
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
    py::object name_text = PyUnicode_CheckExact(name.ptr()) ? py::reinterpret_borrow<py::object>(name) : qv::text(name);
    return qv::steal(PyUnicode_FromFormat("%U.%U", base_path.ptr(), name_text.ptr()));
}

// One level of the walk. `base_path` is exactly a text here.
py::list walk_linear_modules(Call &call, py::handle model, py::handle base_path, py::handle exclude_patterns) {
    // A module graph is the caller's: a module that lists itself among its
    // children must end in RecursionError, while a deep but finite graph (a
    // model wrapped thousands of times) is walked whole.
    qv::RecursionGuard guard(" while walking the children of a module", qv::RecursionGuard::Budget::stack_only);
    py::list result;
    // A fresh set at every level: the caller's collection is read, never changed.
    py::object patterns = qv::steal(PySet_New(qv::truth(exclude_patterns) ? exclude_patterns.ptr() : nullptr));

    py::object nn = call.global(QV_NAME("nn"));
    py::object recorded_kinds =
        py::make_tuple(qv::get_attr(nn, QV_NAME("Linear")), qv::get_attr(nn, QV_NAME("Conv1d")));
    const bool at_root = PyUnicode_GET_LENGTH(base_path.ptr()) == 0;
    for (py::handle pair : qv::call_method(model, QV_NAME("named_children"))) {
        auto [name, child] = name_and_child(pair);
        py::object current_path = at_root ? name : child_path(base_path, name);
        if (path_is_excluded(current_path, patterns)) continue;

        if (qv::is_instance(child, recorded_kinds)) {
            result.append(current_path);
            continue;
        }
        // Descend through the module global, as a Python function recurses, so a
        // replaced `get_linear_module_paths` sees every level; while it is still
        // this function, skip the argument binding, whose only test (an exact
        // text) is repeated here.
        py::object descend = call.global(QV_NAME("get_linear_module_paths"));
        py::object below = descend.is(call.function()) && PyUnicode_CheckExact(current_path.ptr())
                               ? walk_linear_modules(call, child, current_path, patterns)
                               : descend(child, current_path, patterns);
        qv::check(PyList_Extend(result.ptr(), below.ptr()));
    }
    return result;
}

py::object get_linear_module_paths(Call &call, py::handle model, py::handle base_path, py::handle exclude_patterns) {
    return walk_linear_modules(call, model, base_path, exclude_patterns);
}

py::object cleanup_gpu_memory(Call &call) {
    call.global("gc").attr("collect")();
    py::object cuda = call.global("torch").attr("cuda");
    if (!qv::truth(cuda.attr("is_available")())) return py::none();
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
    for (py::handle parameter : qv::call_method(model, QV_NAME("parameters")))
        if (!qv::get_attr(parameter, QV_NAME("grad")).is_none()) qv::set_attr(parameter, QV_NAME("grad"), Py_None);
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
        py::object record = qv::call(reinterpret_cast<PyObject *>(&PyDict_Type), path_and_record[1]);
        record[py::str("is_selected")] = py::bool_(qv::contains(final_paths, path_and_record[0]));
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

// ---------------------------------------------------------------------------
// The phases of a run's preparation

// The dtype the run trains in: "fp16" and "bf16" as named, float32 otherwise.
// The names are compared as an `if` statement compares them: records may hold
// text enumerations whose members compare equal to their value.
py::object run_dtype(Call &call, py::handle train_args) {
    py::object torch = call.global("torch");
    py::object train_dtype = train_args.attr("dtype");
    return qv::compare(train_dtype, py::str("fp16"), Py_EQ)   ? torch.attr("float16")
           : qv::compare(train_dtype, py::str("bf16"), Py_EQ) ? torch.attr("bfloat16")
                                                              : torch.attr("float32");
}

// Candidate layers, from a copy without weights, which is released before the
// clean-up that follows.
py::object candidate_layers(Call &call, py::handle console, py::handle model_path) {
    qv::console_print(console, py::str("[bold cyan]Detecting possible LoRA modules...[/bold cyan]"));
    py::object empty_model = call.global("load_empty_model")(model_path);
    py::list exclude_patterns;
    exclude_patterns.append("embed_tokens");
    exclude_patterns.append("lm_head");
    py::object linear_paths =
        call.global("get_linear_module_paths")(empty_model, py::arg("exclude_patterns") = exclude_patterns);
    empty_model = py::none();
    clean_up(call);
    return linear_paths;
}

/// The arguments of one `initialize_adapter` call that its phases read.
struct RunArguments {
    py::handle args, train_args, init_args, model_path, dataset_path, recipe_path, run_dir;
};

/// What the scoring and estimation passes share: the first load of the model
/// and one loader over the training split.
struct AnalysisLoad {
    py::object model;        ///< the loaded model record (4-bit unless quantisation is off)
    py::object processor;    ///< its processor, or a falsy value for text-only models
    py::object tokenizer;    ///< the processor's tokenizer, or the model's own
    py::object train_dataset;  ///< the training split
    py::object collator;     ///< the split's collator
    py::object brennic;      ///< one loader for both passes: no shuffling, so the estimator sees the scorer's batches
    py::object num_samples;  ///< the batch budget of each pass: the configured count within the split, at least 1
};

// The refusal of a training split that no batch can come from.
constexpr const char *EMPTY_TRAINING_SPLIT =
    "No layer was kept for the adapter: the gradient scorer rated no layer, so no training batch "
    "reached the model (is the dataset's \"train\" split empty?)";

// True for a training split saved without a single data file. datasets 5 saves
// an empty split so and then fails to load it back (concatenating no tables),
// so such a split is refused before the load with the words that an empty split
// meets after scoring where it loads. A split whose saved state cannot be read
// is left to the load to report.
bool training_split_saved_empty(Call &call, py::handle dataset_path) {
    return qv::try_except(
        [&] {
            py::object os_path = call.global("os").attr("path");
            py::object state_path = os_path.attr("join")(dataset_path, "train", "state.json");
            if (!qv::truth(os_path.attr("isfile")(state_path))) return false;
            py::object state;
            qv::with(call.global("open")(state_path),
                     [&](const py::object &file) { state = call.global("json").attr("load")(file); });
            if (!state || !PyDict_CheckExact(state.ptr()) || !qv::contains(state, py::str("_data_files"))) return false;
            py::object data_files = qv::get_item(state, py::str("_data_files"));
            return PyList_CheckExact(data_files.ptr()) && PyList_GET_SIZE(data_files.ptr()) == 0;
        },
        [](const py::error_already_set &) { return false; });
}

AnalysisLoad load_for_analysis(Call &call, const RunArguments &run, py::handle console, py::handle dtype) {
    py::handle train_args = run.train_args, init_args = run.init_args;
    py::handle model_path = run.model_path, dataset_path = run.dataset_path, recipe_path = run.recipe_path;
    AnalysisLoad load;
    py::object first_config =
        train_args.attr("quantization_bits").is_none() ? py::object(py::none()) : four_bit_config(call, dtype);
    load.model = call.global("load_model")(model_path, py::arg("peft_config") = py::none(),
                                           py::arg("bnb_config") = first_config, py::arg("dtype") = dtype);
    first_config = py::none();

    qv::console_print(console, py::str("[bold green]Analyzing layer sensitivity based on training data...[/bold green]"));
    load.processor = load.model.attr("processor");
    load.tokenizer = qv::truth(load.processor) ? load.processor.attr("tokenizer") : load.model.attr("tokenizer");
    if (training_split_saved_empty(call, dataset_path)) qv::raise(PyExc_ValueError, EMPTY_TRAINING_SPLIT);
    std::vector<py::object> splits = qv::unpack(
        call.global("load_dataset")(dataset_path, load.tokenizer, recipe_path, py::arg("processor") = load.processor), 3);
    load.train_dataset = splits[0];
    load.collator = splits[2];
    splits.clear();
    load.brennic = call.global("DataLoader")(load.train_dataset, py::arg("batch_size") = 1,
                                             py::arg("collate_fn") = load.collator);
    load.num_samples = call.global("min")(init_args.attr("n_test_samples"), py::int_(qv::length(load.train_dataset)));
    if (qv::compare(load.num_samples, py::int_(1), Py_LT)) load.num_samples = py::int_(1);
    return load;
}

// Gradient scoring of every candidate. Squared output gradients are summed in
// float32: in half precision small ones square to zero and the running sums
// overflow, which would make the ranking arbitrary. The hooks and the
// parameters' gradients are released whether or not the pass succeeds.
py::object score_layers(Call &call, const AnalysisLoad &load, py::handle linear_paths) {
    py::object torch = call.global("torch");
    py::object scorer = call.global("LayerOutputSensitivity")(py::arg("model") = load.model.attr("model"),
                                                              py::arg("selected_layers") = linear_paths,
                                                              py::arg("accum_dtype") = torch.attr("float32"));
    return qv::finally(
        [&] {
            scorer.attr("process_data")(load.brennic, py::arg("num_samples") = load.num_samples);
            return py::object(scorer.attr("compute_scores")());
        },
        [&] {
            scorer.attr("remove_hooks")();
            release_parameter_gradients(load.model.attr("model"));
            clean_up(call);
        });
}

// The most sensitive share of the scored layers, at least one: a stable sort,
// so equal sensitivities keep the scorer's order.
py::list select_layers(Call &call, py::handle args, py::handle scores) {
    py::object layer_selection_percentage = args.attr("layer_selection_percentage");
    py::list score_tuples;
    for (py::handle item : scores.attr("items")()) {
        std::vector<py::object> path_and_record = qv::unpack(item, 2);
        score_tuples.append(py::make_tuple(path_and_record[0], path_and_record[1][py::str("sensitivity")]));
    }
    py::object ranked = call.global("sorted")(score_tuples, py::arg("key") = py::module_::import("operator").attr("itemgetter")(1),
                                              py::arg("reverse") = true);
    py::object num_select = py::int_(py::int_(qv::length(score_tuples)) * layer_selection_percentage);
    if (qv::compare(num_select, py::int_(1), Py_LT)) num_select = py::int_(1);
    py::list final_paths;
    const auto ranked_count = static_cast<std::size_t>(qv::length(ranked));
    const bool keeps_all = !qv::compare(num_select, py::int_(ranked_count), Py_LT);
    const std::size_t kept = keeps_all ? ranked_count : num_select.cast<std::size_t>();
    for (std::size_t i = 0; i < kept; ++i) final_paths.append(ranked[py::int_(i)][py::int_(0)]);
    return final_paths;
}

// Rank estimation on the kept layers, over the scorer's batches; the hooks are
// released whether or not the pass succeeds.
py::object estimate_ranks(Call &call, const AnalysisLoad &load, py::handle final_paths) {
    py::object estimator = call.global("EmpiricalRankEstimator4Bit")(py::arg("model") = load.model.attr("model"),
                                                                     py::arg("selected_layers") = final_paths);
    return qv::finally(
        [&] {
            estimator.attr("process_data")(load.brennic, py::arg("num_samples") = load.num_samples);
            return py::object(estimator.attr("estimate_rank")());
        },
        [&] {
            estimator.attr("remove_hooks")();
            clean_up(call);
        });
}

// rank="auto" takes the estimator's recommendation, and alpha twice that.
void apply_recommended_rank(py::handle args, py::handle rank_scores) {
    if (!qv::compare(args.attr("rank"), py::str("auto"), Py_EQ)) return;
    if (!qv::contains(rank_scores, py::str("recommended_rank")))
        qv::raise(PyExc_ValueError,
                  "Cannot choose the rank automatically: no kept layer gave enough activations to estimate a "
                  "rank. Give a fixed rank or more training data.");
    args.attr("rank") = rank_scores[py::str("recommended_rank")];
    py::object recommended_rank = rank_scores[py::str("recommended_rank")];
    args.attr("alpha") = recommended_rank * py::int_(2);
}

// The road from the weightless copy to the written run directory. Everything it
// holds is released when it returns or unwinds, before the caller's closing
// clean-up runs.
void prepare_run(Call &call, const RunArguments &run, py::handle console) {
    py::handle args = run.args, train_args = run.train_args;
    py::handle model_path = run.model_path, run_dir = run.run_dir;
    py::object dtype = run_dtype(call, train_args);

    py::object linear_paths = candidate_layers(call, console, model_path);
    args.attr("target_modules") = linear_paths;

    py::object scores, rank_scores;
    py::list final_paths;
    {
        AnalysisLoad load = load_for_analysis(call, run, console, dtype);
        scores = score_layers(call, load, linear_paths);
        final_paths = select_layers(call, args, scores);
        args.attr("target_modules") = final_paths;
        if (qv::length(final_paths) == 0)
            qv::raise(PyExc_ValueError, EMPTY_TRAINING_SPLIT);
        rank_scores = estimate_ranks(call, load, final_paths);
        apply_recommended_rank(args, rank_scores);
    }
    // Nothing of the first load may be held when the second load starts.
    clean_up(call);

    // The rank is the caller's value, so rich must not read it as markup.
    qv::console_print(console, qv::join({py::str("[bold cyan]Selected "), qv::text(py::int_(qv::length(final_paths))),
                                         py::str(" layers for LoRA adaptation with rank "),
                                         qv::escape_markup(args.attr("rank")), py::str(".[/bold cyan]")}));

    py::object lora_config = call.global("LoraConfig")(
        py::arg("r") = args.attr("rank"), py::arg("lora_alpha") = args.attr("alpha"),
        py::arg("lora_dropout") = args.attr("dropout"), py::arg("target_modules") = final_paths,
        py::arg("init_lora_weights") = true);
    // The training run always starts from a 4-bit load, whatever the scoring load was.
    py::object model = call.global("load_model")(model_path, lora_config, four_bit_config(call, dtype), dtype);

    qv::console_print(console, py::str("[bold cyan]Creating a fresh run environment...[/bold cyan]"));
    write_run_directory(call, run_dir, args, train_args, scores, final_paths, rank_scores, model);
}

py::object initialize_adapter(Call &call, py::handle args, py::handle train_args, py::handle init_args,
                              py::handle model_path, py::handle dataset_path, py::handle recipe_path, py::handle run_id,
                              py::handle run_dir) {
    // Every file of the run goes below run_dir; without one there is nowhere to
    // put the adapter, so refuse before loading anything.
    if (run_dir.is_none())
        qv::raise(PyExc_ValueError,
                  "initialize_adapter() needs a run_dir: the directory that receives the initialised adapter, "
                  "its settings and the layer scores");
    py::object console = call.global("Console")();
    try {
        prepare_run(call, {args, train_args, init_args, model_path, dataset_path, recipe_path, run_dir}, console);
    } catch (...) {
        qv::rethrow_after(std::current_exception(), [&] { clean_up(call); });
    }
    py::object result = py::make_tuple(run_id, run_dir);
    clean_up(call);
    return result;
}

}  // namespace

QV_MODULE(initialize) {
    m.doc("Adapter initialisation.\n"
          "\n"
          "initialize_adapter turns a base model, a saved chat dataset and its recipe\n"
          "into a run directory: the gradient scorer rates the candidate layers on the\n"
          "first training batches, the best-rated share is kept, the rank estimator sizes\n"
          "the adapter from the kept layers' outputs, and the model is loaded with the\n"
          "adapter, which is saved beside the settings and the scores.");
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
