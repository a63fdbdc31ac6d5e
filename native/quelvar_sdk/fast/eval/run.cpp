// quelvar_sdk.fast.eval.run: evaluation of a model with its adapter by generation.
//
// Every process of an evaluation loads the model with its adapter, prepares the
// test split in evaluation mode and runs one generate-mode pass of the
// sequence-to-sequence trainer inside an energy-measurement window. The sample
// index travels in the first label position of every row, so the hook that the
// trainer calls after the pass can pair each generated row with its sample's
// reference answer and prompt length. A progress callback draws one display on
// the main process and averages the numeric metrics over the process group.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include <exception>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;

// ---------------------------------------------------------------------------
// Small helpers over the C API


/// `value[start:]`.
py::object tail_from(py::handle value, py::handle start) {
    py::object slice = qv::steal(PySlice_New(start.ptr(), Py_None, Py_None));
    return qv::get_item(value, slice);
}

/// `value[value != excluded]`: the elements that differ from `excluded`, in order.
py::object without(py::handle value, py::handle excluded) {
    return qv::get_item(value, qv::rich_compare(value, excluded, Py_NE));
}

// The warning and failure lines go through rich's `print`, which would read
// "[/x]" in an error's text (a path, a model name) as markup.
constexpr qv::Markup error_markup = qv::Markup::escaped;

// ---------------------------------------------------------------------------
// DistributedEvaluationProgressCallback

py::object callback_init(Call &call, py::handle self, py::handle total_eval_samples, py::handle eval_batch_size) {
    self.attr("total_eval_samples") = total_eval_samples;
    self.attr("eval_batch_size") = eval_batch_size;
    self.attr("current_step") = 0;
    self.attr("start_time") = py::none();
    self.attr("last_update_time") = py::none();
    self.attr("task_id") = py::none();
    self.attr("progress") = py::none();
    self.attr("live") = py::none();

    py::object environ = call.global("os").attr("environ");
    // A plain text comparison: "00" or " 0" is another process, as the launcher never writes them.
    self.attr("is_main_process") = qv::rich_compare(environ.attr("get")("LOCAL_RANK", "0"), py::str("0"), Py_EQ);
    self.attr("world_size") = call.global("int")(environ.attr("get")("WORLD_SIZE", "1"));

    if (qv::truth(self.attr("is_main_process"))) self.attr("initialize_progress_bar")();
    call.global("atexit").attr("register")(self.attr("cleanup"));
    return py::none();
}

// Each of the three stops is tried on its own: at interpreter exit any of them
// may meet a display or a group that is already half torn down.
py::object callback_cleanup(Call &call, py::handle self) {
    auto quietly = [](auto &&action) { qv::try_except(action, [](py::error_already_set &) {}); };
    quietly([&] {
        py::object live = self.attr("live");
        if (!live.is_none()) live.attr("stop")();
    });
    quietly([&] {
        py::object progress = self.attr("progress");
        if (!progress.is_none()) progress.attr("stop")();
    });
    py::object distributed = call.global("dist");
    if (qv::truth(distributed.attr("is_initialized")()))
        quietly([&] { distributed.attr("destroy_process_group")(); });
    return py::none();
}

/// `left // right` and `left % right`, with the interpreter's reflected operands.
py::object floor_divided(py::handle left, long right) {
    return qv::steal(PyNumber_FloorDivide(left.ptr(), py::int_(right).ptr()));
}

py::object remainder(py::handle left, long right) {
    return qv::steal(PyNumber_Remainder(left.ptr(), py::int_(right).ptr()));
}

py::object callback_format_timedelta(Call &call, py::handle /*self*/, py::handle td) {
    py::object seconds_total = td.attr("total_seconds")();
    py::object int_type = call.global("int");
    py::object hours = int_type(floor_divided(seconds_total, 3600));
    py::object minutes = int_type(floor_divided(remainder(seconds_total, 3600), 60));
    py::object seconds = remainder(seconds_total, 60);
    py::object seconds_text = qv::join({qv::text(seconds, ".1f"), py::str("s")});
    if (qv::compare(py::int_(0), hours, Py_LT))
        return qv::join({qv::text(hours), py::str("h "), qv::text(minutes), py::str("m "), seconds_text});
    if (qv::compare(py::int_(0), minutes, Py_LT)) return qv::join({qv::text(minutes), py::str("m "), seconds_text});
    return seconds_text;
}

py::object callback_calculate_processing_rate(Call &, py::handle /*self*/, py::handle samples_processed,
                                              py::handle elapsed_time) {
    py::object seconds = qv::call_method(elapsed_time, QV_NAME("total_seconds"));
    // `max(seconds, 0.001)`: a zero or tiny duration must not blow the rate up.
    py::object floor = py::float_(0.001);
    py::object divisor = qv::compare(floor, seconds, Py_GT) ? floor : seconds;
    return qv::steal(PyNumber_TrueDivide(samples_processed.ptr(), divisor.ptr()));
}

// Read again whenever the rate text is rebuilt during the evaluation.
py::object evaluating_description(py::handle self) {
    return qv::join({QV_NAME("[cyan]Evaluating ("), qv::text(qv::get_attr(self, QV_NAME("world_size"))),
                     QV_NAME(" processes)")});
}

py::object callback_initialize_progress_bar(Call &call, py::handle self) {
    if (!qv::truth(self.attr("is_main_process"))) return py::none();
    qv::try_except(
        [&] {
            py::object samples = self.attr("total_eval_samples");
            py::object batch_size = self.attr("eval_batch_size");
            py::object total_steps =
                qv::steal(PyNumber_FloorDivide((samples + batch_size - py::int_(1)).ptr(), batch_size.ptr()));

            py::object progress = call.global("Progress")(
                call.global("TextColumn")("[bold blue]{task.description}"), call.global("BarColumn")(),
                call.global("TextColumn")("[progress.percentage]{task.percentage:>3.0f}%"),
                call.global("TimeElapsedColumn")(), call.global("TimeRemainingColumn")(),
                py::arg("refresh_per_second") = 1, py::arg("transient") = true);
            self.attr("progress") = progress;
            self.attr("task_id") =
                progress.attr("add_task")(evaluating_description(self), py::arg("total") = total_steps);
            self.attr("live") = call.global("Live")(progress, py::arg("refresh_per_second") = 4);
            self.attr("live").attr("start")();

            py::object start_time = call.global("datetime").attr("now")();
            self.attr("start_time") = start_time;
            self.attr("last_update_time") = start_time;

            qv::print_line(call, qv::join({py::str("\nStarting distributed evaluation at "),
                                           start_time.attr("strftime")("%Y-%m-%d %H:%M:%S")}));
            qv::print_line(call, qv::join({py::str("Total samples: "), qv::text(samples, ",")}));
            qv::print_line(call, qv::join({py::str("Processes: "), qv::text(self.attr("world_size"))}));
            qv::print_line(call, qv::join({py::str("Batch size per process: "), qv::text(batch_size)}));
            qv::print_line(call, qv::join({py::str("Total steps: "), qv::text(total_steps)}));
        },
        [&](py::error_already_set &error) {
            qv::report_error(call, "Warning: Failed to initialize progress bar: ", error, error_markup);
            self.attr("progress") = py::none();
            self.attr("task_id") = py::none();
        });
    return py::none();
}

// Runs once per evaluation batch.
py::object callback_on_prediction_step(Call &call, py::handle self, py::handle /*args*/, py::handle /*state*/,
                                       py::handle /*control*/, py::handle /*kwargs*/) {
    qv::try_except(
        [&] {
            if (!qv::truth(qv::get_attr(self, QV_NAME("is_main_process")))) return;
            qv::set_attr(self, QV_NAME("current_step"), qv::get_attr(self, QV_NAME("current_step")) + py::int_(1));
            py::object now = qv::call_method(call.global(QV_NAME("datetime")), QV_NAME("now"));

            py::object progress = qv::get_attr(self, QV_NAME("progress"));
            py::object task_id = qv::get_attr(self, QV_NAME("task_id"));
            if (progress.is_none() || task_id.is_none()) return;
            qv::call_method_kw(progress, QV_NAME("update"), QV_KEYWORDS("advance"), task_id, py::int_(1));
            py::object since_update =
                qv::call_method(now - qv::get_attr(self, QV_NAME("last_update_time")), QV_NAME("total_seconds"));
            // The rate text is rebuilt at most every five seconds; drawing runs on rich's own thread.
            if (qv::compare(since_update, py::int_(5), Py_GE)) {
                py::object elapsed = now - qv::get_attr(self, QV_NAME("start_time"));
                py::object samples_processed =
                    qv::get_attr(self, QV_NAME("current_step")) * qv::get_attr(self, QV_NAME("eval_batch_size"));
                py::object rate =
                    qv::call_method(self, QV_NAME("calculate_processing_rate"), samples_processed, elapsed);
                py::object description = qv::join(
                    {evaluating_description(self), QV_NAME(" - "), qv::text(rate, ".1f"), QV_NAME(" samples/s")});
                py::object task = qv::get_item(qv::get_attr(progress, QV_NAME("tasks")), task_id);
                qv::set_attr(task, QV_NAME("description"), description);
                qv::set_attr(self, QV_NAME("last_update_time"), now);
            }
        },
        [&](py::error_already_set &error) {
            qv::report_error(call, "Warning: Error in prediction step handling: ", error, error_markup);
        });
    return py::none();
}

// Each numeric metric is summed over the group and divided by the process
// count. NCCL reduces only tensors on a GPU; every other backend (gloo on
// CPUs) takes them where they are made.
void average_over_processes(const Call &call, py::handle self, py::handle metrics) {
    py::object torch = call.global("torch");
    py::object distributed = call.global("dist");
    const bool on_gpu = qv::truth(qv::rich_compare(distributed.attr("get_backend")(), py::str("nccl"), Py_EQ));
    py::object numeric = py::make_tuple(call.global("int"), call.global("float"));
    py::object sum = distributed.attr("ReduceOp").attr("SUM");
    // The keys are taken first: the reduction calls back into Python for every entry.
    py::list keys = py::reinterpret_borrow<py::list>(qv::steal(PySequence_List(metrics.ptr())));
    for (Py_ssize_t position = 0; position < PyList_GET_SIZE(keys.ptr()); ++position) {
        py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), position));
        py::object value = qv::get_item(metrics, key);
        if (!qv::is_instance(value, numeric)) continue;
        py::object tensor = qv::call_method(torch, QV_NAME("tensor"), value);
        if (on_gpu) tensor = qv::call_method(tensor, QV_NAME("cuda"));
        qv::call_method_kw(distributed, QV_NAME("all_reduce"), QV_KEYWORDS("op"), tensor, sum);
        py::object total = qv::call_method(tensor, QV_NAME("item"));
        qv::set_item(metrics, key,
                     qv::steal(PyNumber_TrueDivide(total.ptr(), qv::get_attr(self, QV_NAME("world_size")).ptr())));
    }
}

py::object callback_on_evaluate(Call &call, py::handle self, py::handle /*args*/, py::handle /*state*/,
                                py::handle /*control*/, py::handle metrics, py::handle /*kwargs*/) {
    qv::try_except(
        [&] {
            if (qv::truth(metrics) && qv::truth(call.global("dist").attr("is_initialized")()))
                average_over_processes(call, self, metrics);
            if (qv::truth(self.attr("is_main_process"))) {
                py::object live = self.attr("live");
                if (!live.is_none()) live.attr("stop")();
                py::object progress = self.attr("progress");
                if (!progress.is_none()) progress.attr("stop")();
            }
        },
        [&](py::error_already_set &error) {
            qv::report_error(call, "Warning: Error in evaluation end: ", error, error_markup);
        });
    return py::none();
}

// ---------------------------------------------------------------------------
// Prediction records

/// `row` without the run of `pad` ids it starts with.
py::object without_leading(py::handle row, py::handle pad) {
    py::int_ zero(0);
    py::object positions = qv::get_item(qv::call_method(qv::rich_compare(row, pad, Py_NE), QV_NAME("nonzero")), zero);
    py::object start = qv::length(positions) > 0 ? qv::get_item(positions, zero) : py::object(py::int_(qv::length(row)));
    return tail_from(row, start);
}

// The closure over (test dataset, tokenizer, eval_results) of one run; every
// row of every evaluated batch passes through it.
//
// The prompt length comes from the prompt encoded alone, and the prompt itself
// may hold the pad id (where pad and end of sequence share an id, every turn of
// the chat template ends with it). So only the padding in front of the prompt
// goes before the cut; pad ids behind the prompt are padding of the generated
// part and go after it.
py::object compute_metrics(Call &call, py::handle eval_pred) {
    auto [test_dataset, tokenizer, eval_results] = call.data<3>();
    py::object predictions = qv::get_attr(eval_pred, QV_NAME("predictions"));
    py::object label_ids = qv::get_attr(eval_pred, QV_NAME("label_ids"));
    py::object ignored = py::int_(-100);
    py::int_ first(0), last(-1);
    py::object int_type = call.global(QV_NAME("int"));

    for (py::handle pair : qv::call(call.global(QV_NAME("zip")), predictions, label_ids)) {
        std::vector<py::object> rows = qv::unpack(pair, 2);
        py::object idx = qv::call(int_type, qv::get_item(rows[1], first));
        std::vector<py::object> sample =
            qv::unpack(qv::call_method(test_dataset, QV_NAME("get_sample_by_index"), idx), 2);
        py::object last_message = qv::get_item(sample[0], last);
        py::object input_length = sample[1];

        py::object generated = without(rows[0], ignored);
        py::object pad = qv::get_attr(tokenizer, QV_NAME("pad_token_id"));
        if (!pad.is_none()) generated = without_leading(generated, pad);
        py::object answer = tail_from(generated, input_length);
        if (!pad.is_none()) answer = without(answer, pad);
        py::object decoded =
            qv::call_method_kw(tokenizer, QV_NAME("decode"), QV_KEYWORDS("skip_special_tokens"), answer, Py_True);
        py::object prediction = qv::call_method(decoded, QV_NAME("strip"));

        py::dict record;
        qv::set_item(record, QV_NAME("id"), idx);
        qv::set_item(record, QV_NAME("prediction"), prediction);
        qv::set_item(record, QV_NAME("label"), qv::get_item(last_message, QV_NAME("content")));
        qv::check(PyList_Append(eval_results.ptr(), record.ptr()));
    }
    return py::dict();
}

// ---------------------------------------------------------------------------
// run_eval

py::object compute_dtype(const Call &call, py::handle dtype_name) {
    py::object torch = call.global("torch");
    if (qv::truth(qv::rich_compare(dtype_name, py::str("fp16"), Py_EQ))) return torch.attr("float16");
    if (qv::truth(qv::rich_compare(dtype_name, py::str("bf16"), Py_EQ))) return torch.attr("bfloat16");
    return torch.attr("float32");
}

py::object evaluate(Call &call, py::handle run_dir, py::handle eval_args, py::handle dataset_path, py::handle model,
                    py::handle adapter, py::handle recipe_path) {
    py::object torch = call.global("torch");

    py::list gpu_indices;
    py::object device_count = torch.attr("cuda").attr("device_count")();
    for (py::handle index : call.global("range")(device_count)) gpu_indices.append(index);
    py::object monitor = call.global("ZeusMonitor")(py::arg("gpu_indices") = gpu_indices);

    // The trainer installs this configuration on the model: without a length of
    // its own, generation would stop at the library's default of 20 tokens.
    py::object generation_config = call.global("GenerationConfig")(
        py::arg("num_beams") = eval_args.attr("num_beams"), py::arg("do_sample") = false,
        py::arg("max_new_tokens") = eval_args.attr("max_new_tokens"));
    py::object dtype_name = eval_args.attr("dtype");
    py::object fp16 = qv::rich_compare(dtype_name, py::str("fp16"), Py_EQ);
    py::object bf16 = qv::rich_compare(dtype_name, py::str("bf16"), Py_EQ);
    py::object training_args = call.global("Seq2SeqTrainingArguments")(
        py::arg("output_dir") = run_dir, py::arg("per_gpu_eval_batch_size") = eval_args.attr("batch_size"),
        py::arg("eval_accumulation_steps") = eval_args.attr("accumulation_steps"), py::arg("fp16") = fp16,
        py::arg("fp16_full_eval") = fp16, py::arg("bf16") = bf16, py::arg("bf16_full_eval") = bf16,
        py::arg("predict_with_generate") = true, py::arg("generation_config") = generation_config,
        py::arg("report_to") = "none", py::arg("remove_unused_columns") = false);
    py::object dtype = compute_dtype(call, dtype_name);
    py::object quantization = eval_args.attr("quantization_bits").is_none()
                                  ? py::object(py::none())
                                  : call.global("BitsAndBytesConfig")(py::arg("load_in_4bit") = true,
                                                                      py::arg("bnb_4bit_compute_dtype") = dtype);

    py::object loaded = py::none(), processor = py::none(), tokenizer = py::none();
    py::object train_dataset = py::none(), test_dataset = py::none(), collator = py::none();
    py::object num_samples = py::none();
    qv::with(training_args.attr("main_process_first")(), [&] {
        // Read in the order a reader expects: a missing base path is the error reported first.
        py::object model_path = model[py::str("path")];
        py::object adapter_path = adapter[py::str("path")];
        loaded = call.global("load_model_for_evaluation")(model_path, adapter_path, quantization,
                                                          py::arg("dtype") = dtype);
        processor = loaded.attr("processor");
        tokenizer = qv::truth(processor) ? processor.attr("tokenizer") : loaded.attr("tokenizer");
        std::vector<py::object> data = qv::unpack(
            call.global("load_dataset")(dataset_path, tokenizer, recipe_path, processor,
                                        eval_args.attr("max_samples"), true),
            3);
        train_dataset = data[0];
        test_dataset = data[1];
        collator = data[2];
        num_samples = py::int_(qv::length(test_dataset));

        py::object installed = training_args.attr("generation_config");
        // The trainer validates the configuration strictly and refuses early
        // stopping with a single beam, where it means nothing anyway.
        if (qv::compare(eval_args.attr("num_beams"), py::int_(1), Py_GT)) installed.attr("early_stopping") = true;
        py::object eos_token_id = tokenizer.attr("eos_token_id");
        if (!eos_token_id.is_none()) installed.attr("eos_token_id") = eos_token_id;
    });

    py::object progress_callback = call.global("DistributedEvaluationProgressCallback")(
        py::arg("total_eval_samples") = num_samples, py::arg("eval_batch_size") = eval_args.attr("batch_size"));

    py::list eval_results;
    qv::FunctionSpec hook_spec;
    hook_spec.signature = "compute_metrics(eval_pred: EvalPrediction)";
    hook_spec.body = compute_metrics;
    hook_spec.doc = "Appends one prediction record per evaluated sample to the run's results.";
    hook_spec.qualname_prefix = "run_eval.<locals>";
    py::object hook = qv::make_function(hook_spec, call.globals(), py::make_tuple(test_dataset, tokenizer, eval_results));

    py::list callbacks;
    callbacks.append(progress_callback);
    py::object trainer = call.global("Seq2SeqTrainer")(
        py::arg("model") = loaded.attr("model"), py::arg("args") = training_args,
        py::arg("train_dataset") = train_dataset, py::arg("eval_dataset") = test_dataset,
        py::arg("data_collator") = collator, py::arg("callbacks") = callbacks, py::arg("compute_metrics") = hook);
    trainer.attr("remove_callback")(call.global("PrinterCallback"));

    monitor.attr("begin_window")("evaluation");
    trainer.attr("evaluate")();
    py::object measurement = monitor.attr("end_window")("evaluation");

    // Snapshot of the values: counting calls back into Python for every entry.
    py::object values = call.global("list")(loaded.attr("model").attr("state_dict")().attr("values")());
    py::object num_params = py::int_(0);
    for (py::handle tensor : values) num_params = num_params + qv::call_method(tensor, QV_NAME("numel"));

    py::dict stat;
    stat["num_params"] = num_params;
    stat["num_samples"] = num_samples;
    stat["evaluation_time_seconds"] = measurement.attr("time");
    stat["total_energy_joules"] = measurement.attr("total_energy");
    stat["gpu_count"] = py::int_(qv::length(gpu_indices));
    return py::make_tuple(eval_results, stat);
}

py::object run_eval(Call &call, py::handle run_dir, py::handle eval_args, py::handle dataset_path, py::handle model,
                    py::handle adapter, py::handle recipe_path, py::handle /*client_params*/,
                    py::handle /*eval_name*/) {
    return qv::try_except(
        [&] { return evaluate(call, run_dir, eval_args, dataset_path, model, adapter, recipe_path); },
        [&](py::error_already_set &failure) -> py::object {
            // The `except` block: the line, then the group's end, so that a
            // process that failed does not hold the others in a collective.
            // An error of either replaces the evaluation's, carrying it as its
            // context; otherwise the evaluation's error goes on.
            qv::rethrow_after(std::current_exception(), [&] {
                qv::HandledScope handled(failure);
                qv::report_error(call, "Error in evaluation: ", failure, error_markup);
                py::object distributed = call.global("dist");
                if (qv::truth(distributed.attr("is_initialized")())) distributed.attr("destroy_process_group")();
            });
        });
}

// ---------------------------------------------------------------------------
// Import work

void silence_energy_library(qv::Module &m) {
    py::object logging = m.global("logging");
    py::object critical = logging.attr("CRITICAL");
    py::object zeus = logging.attr("getLogger")("zeus");
    zeus.attr("setLevel")(critical);
    py::object null_handler = logging.attr("NullHandler")();
    m.bind("null_handler", null_handler);
    py::list only_null;
    only_null.append(null_handler);
    zeus.attr("handlers") = only_null;
    zeus.attr("propagate") = false;
    for (const char *name : {"zeus.device.gpu.nvidia", "zeus.device.cpu.rapl", "zeus.monitor.energy",
                             "zeus.utils.framework"}) {
        py::object logger = logging.attr("getLogger")(name);
        logger.attr("setLevel")(critical);
        py::list handlers;
        handlers.append(null_handler);
        logger.attr("handlers") = handlers;
        logger.attr("propagate") = false;
    }
}

}  // namespace

QV_MODULE(run) {
    m.doc("Evaluation of a model with its adapter by generation.\n"
          "\n"
          "run_eval loads the model with its adapter on every process, prepares the test\n"
          "split in evaluation mode and runs one generate-mode pass of the\n"
          "sequence-to-sequence trainer inside an energy-measurement window, pairing each\n"
          "generated row with its sample's reference answer. Its progress callback,\n"
          "DistributedEvaluationProgressCallback, draws one display on the main process\n"
          "and averages the numeric metrics over the process group.");
    m.import("os");
    m.import("atexit");
    m.import("logging");
    m.import("warnings");
    m.from("datetime", {"datetime"});
    m.import("torch");
    m.import("torch.distributed", "dist");
    m.import("transformers");
    m.from("transformers", {"Seq2SeqTrainer", "Seq2SeqTrainingArguments", "GenerationConfig", "BitsAndBytesConfig",
                            "TrainerCallback", "PrinterCallback", "EvalPrediction"});
    m.from("transformers.utils.logging", {"disable_progress_bar"});
    m.from("rich", {"print"});
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TimeElapsedColumn", "TimeRemainingColumn"});
    m.from("rich.live", {"Live"});
    m.from("zeus.monitor", {"ZeusMonitor"});
    m.from("quelvar_sdk.dto.evaluation", {"EvalArgs"});
    m.from("quelvar_sdk.utils.model", {"load_model_for_evaluation", "load_model_for_training"});
    m.from("quelvar_sdk.fast.train.dataset", {"load_dataset"});

    silence_energy_library(m);
    m.global("warnings").attr("filterwarnings")("ignore");
    m.global("transformers").attr("logging").attr("set_verbosity_error")();
    m.global("disable_progress_bar")();

    m.class_("DistributedEvaluationProgressCallback", py::make_tuple(m.global("TrainerCallback")))
        .doc("Shows one evaluation progress display on the main process and averages the numeric metrics "
             "over the processes when the evaluation ends.")
        .method("__init__(self, total_eval_samples: int, eval_batch_size: int)", callback_init)
        .method("cleanup(self)", callback_cleanup, "Stops the display and leaves the process group, at exit.")
        .method("format_timedelta(self, td)", callback_format_timedelta, "A duration as \"1h 2m 5.5s\".")
        .method("calculate_processing_rate(self, samples_processed: int, elapsed_time) -> float",
                callback_calculate_processing_rate, "Samples per second, over at least a millisecond.")
        .method("initialize_progress_bar(self)", callback_initialize_progress_bar,
                "Builds and starts the display on the main process.")
        .method("on_prediction_step(self, args, state, control, **kwargs)", callback_on_prediction_step,
                "Advances the display by one batch on the main process.")
        .method("on_evaluate(self, args, state, control, metrics=None, **kwargs)", callback_on_evaluate,
                "Averages the numeric metrics over the processes and stops the display.")
        .build();

    m.def("run_eval(run_dir, eval_args: EvalArgs, dataset_path, model, adapter, recipe_path, client_params, "
          "eval_name)",
          run_eval,
          "Evaluates the model with its adapter by generation over the test split; returns the per-sample "
          "prediction records and the run's statistics.");
}
