// quelvar_sdk.fast.train.callbacks.statistic: training statistics.
//
// `StatisticsCollectionCallback` turns the trainer's events into training,
// evaluation and GPU records kept in bounded log buffers, drives a training and
// an evaluation task on the process-wide progress display (the training task
// carries the current loss) and prints each evaluation's metrics in a panel.
// Only the world process zero records and draws. Beside it lives the earlier
// `CheckpointAndUploadCallback`, which saves and publishes a checkpoint only
// when its holder asks it to.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "checkpoint_support.hpp"

#include <cmath>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;
namespace checkpoint = quelvar::checkpoint;

/// A real-number NaN: only floats (and their subclasses) count.
bool is_nan_float(py::handle value) {
    // The type test has to come first, because PyFloat_AS_DOUBLE reads the object's memory without
    // checking it. An int, None or a string therefore gives false and never an error.
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
}

// The current time as seconds since the epoch, with microsecond resolution.
py::object timestamp(const Call &call) {
    return qv::call_method(checkpoint::now_utc(call), QV_NAME("timestamp"));
}

// ---------------------------------------------------------------------------
// StatisticsCollectionCallback: state, buffers and entry rules

// A mapping from key to log buffer that creates a missing buffer on subscript
// access only: membership tests, `get` and iteration leave it as it is.
py::object keyed_buffer_map(const Call &call, py::handle max_size) {
    // defaultdict calls its factory with no arguments, so the size limit is bound beforehand with
    // partial. Each key then gets its own buffer of max_size, and one busy key cannot push out
    // another key's records.
    py::object factory = call.global("partial")(call.global("AdaptiveLogBuffer"), py::arg("max_size") = max_size);
    return call.global("defaultdict")(factory);
}

// The six integers arrive tested exactly by the signature.
py::object stats_init(Call &call, py::handle self, py::handle model, py::handle track_layer_stats,
                      py::handle log_layer_stats_every, py::handle log_gpu_every, py::handle max_train_logs,
                      py::handle max_eval_logs, py::handle max_layer_logs, py::handle max_gpu_logs,
                      py::handle console) {
    call.global("TrainerCallback").attr("__init__")(self);
    self.attr("model") = model;
    self.attr("track_layer_stats") = track_layer_stats;
    self.attr("log_layer_stats_every") = log_layer_stats_every;
    self.attr("log_gpu_every") = log_gpu_every;
    // None or any other falsy console is replaced by a new one. This has to be settled before the
    // display is built further down, since the display takes its console from this attribute and
    // so shares it with the evaluation panels.
    self.attr("console") = qv::truth(console) ? py::reinterpret_borrow<py::object>(console) : call.global("Console")();
    self.attr("train_logs") = call.global("AdaptiveLogBuffer")(py::arg("max_size") = max_train_logs);
    self.attr("eval_logs") = call.global("AdaptiveLogBuffer")(py::arg("max_size") = max_eval_logs);
    self.attr("layer_logs") = keyed_buffer_map(call, max_layer_logs);
    self.attr("gpu_logs") = keyed_buffer_map(call, max_gpu_logs);

    py::object columns = py::make_tuple(
        call.global("SpinnerColumn")(),
        call.global("TextColumn")("[progress.description]{task.description}", py::arg("justify") = "right",
                                  py::arg("style") = "bold green"),
        call.global("BarColumn")(py::arg("bar_width") = py::none()),
        call.global("TaskProgressColumn")("[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}",
                                          py::arg("justify") = "right"),
        call.global("CustomLossColumn")(), call.global("TimeElapsedColumn")(), call.global("TimeRemainingColumn")());
    py::dict keywords;
    keywords["console"] = self.attr("console");
    keywords["expand"] = true;
    // The columns tuple becomes the positional arguments of the call, so its order is the order of
    // the columns on screen, and the dict supplies the keywords. PyObject_Call returns a new
    // reference, which steal takes over.
    py::object display = qv::steal(PyObject_Call(call.global("ProgressWrapper").ptr(), columns.ptr(), keywords.ptr()));
    self.attr("progress") = display;

    // None stands for "no task yet". The event methods test these two attributes before adding or
    // removing a task, so both have to exist before the first event arrives.
    self.attr("train_task") = py::none();
    self.attr("eval_task") = py::none();
    self.attr("current_step") = 0;
    return py::none();
}

// The skip rule on a record that is exactly a dict.
bool skipped(PyObject *entry) {
    // Exact-text keys compare with "step" without running any code, and a float
    // test runs none either, so such a record is read in place.
    Py_ssize_t position = 0;
    // PyDict_Next hands out borrowed references, and the dict must not change while it is walked.
    // That is why the keys are all checked in a first pass, before anything is compared.
    PyObject *key = nullptr, *value = nullptr;
    bool plain = true;
    while (PyDict_Next(entry, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        // The first pass left the position at the end of the dict. Without this reset the second
        // pass would visit nothing and every record would pass.
        position = 0;
        while (PyDict_Next(entry, &position, &key, &value)) {
            // The pointer test settles the common case of a shared "step" string cheaply, and the
            // text comparison catches an equal string that is another object. So {"step": 5,
            // "loss": NaN} is skipped, while {"step": NaN, "loss": 1.0} is not.
            if (key == QV_NAME("step") || PyUnicode_Compare(key, QV_NAME("step")) == 0) continue;
            if (is_nan_float(value)) return true;
        }
        return false;
    }
    // Another key type may run code that changes the record: a snapshot of the fields.
    py::object fields = qv::steal(PyDict_Items(entry));
    // The list owns its pairs, and each pair owns its key and value. The borrowed handles taken
    // below therefore stay valid even if a comparison removes the field from the record.
    for (py::handle pair : fields) {
        py::handle field_key = PyTuple_GET_ITEM(pair.ptr(), 0), field_value = PyTuple_GET_ITEM(pair.ptr(), 1);
        // This comparison may call a key's own __eq__, which can run arbitrary Python code and
        // raise. An exception leaves the function instead of counting as "not equal".
        if (qv::equal(field_key, QV_NAME("step"))) continue;
        if (is_nan_float(field_value)) return true;
    }
    return false;
}

py::object should_skip_log_entry(Call &, py::handle /*self*/, py::handle log_entry) {
    return py::bool_(skipped(log_entry.ptr()));
}

// The NaN rule is asked first, so a refused record never causes the buffer to be read. After that
// only the newest record matters, which keeps the steps in a buffer rising as long as records
// enter through this rule.
py::object should_log_entry_in_buffer(Call &, py::handle self, py::handle log_entry, py::handle buffer) {
    // Through the instance, so that an overriding skip rule takes effect.
    if (qv::truth(qv::call_method(self, QV_NAME("_should_skip_log_entry"), log_entry))) return py::bool_(false);

    py::object records = qv::call_method(buffer, QV_NAME("to_list"));
    Py_ssize_t count = qv::length(records);
    // An empty buffer has no step to compare with, so the first record enters whatever its step
    // is, even 0 or a missing one.
    if (count == 0) return py::bool_(true);
    py::object last = qv::steal(PySequence_GetItem(records.ptr(), count - 1));
    py::int_ zero(0);
    // A record without a step counts as step 0, on both sides of the comparison. Such a record can
    // enter an empty buffer but not one whose last step is 0 or more.
    py::object new_step = qv::get_or(log_entry, QV_NAME("step"), zero);
    py::object last_step = qv::get_or(last, QV_NAME("step"), zero);
    // With a last step of 100, a record at 100 or 90 is refused and one at 101 enters, so a second
    // log at the same step is dropped. Because the test is a negated "<=", a NaN step, for which
    // every ordering is false, is let in.
    return py::bool_(!qv::compare(new_step, last_step, Py_LE));
}

// The outer dicts are built anew on each call, but the lists go in exactly as to_list returns
// them, without a copy being made here. Walking the keyed maps by their items creates no buffers,
// so a key that was never logged does not appear.
py::object get_all_metrics(Call &, py::handle self) {
    auto lists_of = [](py::handle keyed) {
        py::dict lists;
        for (py::handle pair : checkpoint::items_of(keyed)) {
            std::vector<py::object> item = qv::unpack(pair, 2);
            lists[item[0]] = item[1].attr("to_list")();
        }
        return lists;
    };
    py::dict gpu = lists_of(self.attr("gpu_logs"));
    py::dict layers = lists_of(self.attr("layer_logs"));
    py::dict metrics;
    metrics["train"] = self.attr("train_logs").attr("to_list")();
    metrics["eval"] = self.attr("eval_logs").attr("to_list")();
    metrics["gpu"] = gpu;
    metrics["layers"] = layers;
    return metrics;
}

// ---------------------------------------------------------------------------
// StatisticsCollectionCallback: trainer events
// Each event's arguments: self, args, state, control, [own argument], **kwargs.

bool world_process_zero(py::handle state) { return qv::truth(qv::get_attr(state, QV_NAME("is_world_process_zero"))); }

// Adds the record to the buffer when the instance's admission rule lets it in.
void offer(py::handle self, py::handle record, py::handle buffer) {
    // Both the rule and the add go through Python method calls, so a subclass can replace the
    // rule. A refused record is dropped without any notice, and callers carry on as if it had been
    // stored.
    if (!qv::truth(qv::call_method(self, QV_NAME("_should_log_entry_in_buffer"), record, buffer))) return;
    qv::call_method(buffer, QV_NAME("add"), record);
}

// This has to run before the step and log events, which pass train_task to the display's update.
py::object on_train_begin(Call &, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                          py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    if (!qv::truth(self.attr("train_task"))) {
        py::object max_steps = state.attr("max_steps");
        // A max_steps of 0 or None gives a total of 1, so the bar always has a non-zero length to
        // measure against.
        py::object total = qv::truth(max_steps) ? max_steps : py::object(py::int_(1));
        self.attr("train_task") = self.attr("progress").attr("add_task")("[green]Training", py::arg("total") = total);
    }
    self.attr("progress").attr("start")();
    return py::none();
}

// The bar is set to the absolute global step and not advanced by one. A run resumed at step 500
// therefore shows 500 at once, and a missed event corrects itself at the next one.
py::object on_step_end(Call &, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                       py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    py::object step = qv::get_attr(state, QV_NAME("global_step"));
    qv::set_attr(self, QV_NAME("current_step"), step);
    qv::call_method_kw(qv::get_attr(self, QV_NAME("progress")), QV_NAME("update"), QV_KEYWORDS("completed"),
                       qv::get_attr(self, QV_NAME("train_task")), step);
    return py::none();
}

// One log event can feed three places: the training buffer, the GPU buffers and the loss shown on
// the bar. They are decided separately, so a training record refused for a NaN or a repeated step
// still leaves the GPU sampling to run.
py::object on_log(Call &call, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                  py::handle logs, py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    // A missing or empty log ends the event here, so it also takes no GPU sample, even on a step
    // that matches the interval.
    if (!qv::truth(logs)) return py::none();
    py::object none = py::none();
    // A log without a loss still makes a record, with None in that field. None is not NaN, so the
    // record can enter and take its step, and a later log at the same step is then refused.
    py::object loss = qv::get_or(logs, QV_NAME("loss"), none);

    py::dict record;
    py::object step = qv::get_attr(state, QV_NAME("global_step"));
    qv::set_item(record, QV_NAME("step"), step);
    qv::set_item(record, QV_NAME("loss"), loss);
    qv::set_item(record, QV_NAME("epoch"), qv::get_or(logs, QV_NAME("epoch"), none));
    qv::set_item(record, QV_NAME("learning_rate"), qv::get_or(logs, QV_NAME("learning_rate"), none));
    // The operation count comes from the trainer's state and the time from the clock, so both are
    // filled in even when the log carries neither.
    qv::set_item(record, QV_NAME("flos"), qv::get_attr(state, QV_NAME("total_flos")));
    qv::set_item(record, QV_NAME("timestamp"), timestamp(call));
    offer(self, record, qv::get_attr(self, QV_NAME("train_logs")));

    // Python's remainder: a zero interval raises ZeroDivisionError here.
    py::object remainder = qv::steal(PyNumber_Remainder(step.ptr(), qv::get_attr(self, QV_NAME("log_gpu_every")).ptr()));
    // The interval is only tested when a log event arrives, so both rhythms have to meet. With a
    // log every 20 steps and log_gpu_every at 50, steps 20, 40, 60 and 80 leave a remainder and
    // the first sample is taken at step 100.
    if (qv::equal(remainder, py::int_(0))) {
        py::object gpu_records = qv::call(call.global(QV_NAME("log_gpu_utilization")), step);
        py::object gpu_logs = qv::get_attr(self, QV_NAME("gpu_logs"));
        for (py::handle pair : checkpoint::items_of(gpu_records)) {
            std::vector<py::object> item = qv::unpack(pair, 2);
            // The buffer is made by this lookup even if the record is then refused, so an index
            // can show up with an empty list. Since each index has its own buffer, the rising-step
            // rule applies to each one separately and all of them can record the same step.
            py::object buffer = gpu_logs[item[0]];  // creates the index's buffer
            offer(self, item[1], buffer);
        }
    }

    // A None or NaN loss leaves the last good figure on the bar. Otherwise the loss is shown with
    // four decimals, so 2.34567 appears as 2.3457.
    if (!loss.is_none() && !is_nan_float(loss)) {
        py::object shown = qv::text(loss, ".4f");
        qv::call_method_kw(qv::get_attr(self, QV_NAME("progress")), QV_NAME("update"), QV_KEYWORDS("current_loss"),
                           qv::get_attr(self, QV_NAME("train_task")), shown);
    }
    return py::none();
}

// Closes the evaluation's progress task first, then stores the record, then prints. Printing does
// not depend on the record being accepted: a NaN loss or a repeated step keeps the record out of
// eval_logs, but the panel still appears.
py::object on_evaluate(Call &call, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                       py::handle metrics, py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    py::object eval_task = self.attr("eval_task");
    if (qv::truth(eval_task)) {
        self.attr("progress").attr("remove_task")(eval_task);
        // Clearing the attribute lets the next evaluation add a fresh task with its own total.
        // Left in place, it would make on_prediction_step advance a task that has just been
        // removed.
        self.attr("eval_task") = py::none();
    }

    py::dict record;
    record["step"] = state.attr("global_step");
    // Only these five metrics are stored, and one that is absent becomes None. The panel below
    // lists every metric it is given, so it can show more than the buffer keeps.
    for (const char *key : {"eval_loss", "eval_runtime", "eval_samples_per_second", "eval_steps_per_second", "epoch"})
        record[key] = metrics.attr("get")(key);
    record["timestamp"] = timestamp(call);
    offer(self, record, self.attr("eval_logs"));

    py::object console = self.attr("console");
    if (qv::truth(console)) {
        // Keys and values are the trainer's text, not markup: escaped one by one,
        // so a value such as "[/x]" shows as written instead of failing the print.
        py::list lines;
        for (py::handle pair : checkpoint::items_of(metrics)) {
            std::vector<py::object> item = qv::unpack(pair, 2);
            // Only the two bold tags are meant as markup; the key and value between them are
            // escaped. A metric eval_loss of 0.5 gives the line "[bold]eval_loss[/bold]: 0.5".
            lines.append(qv::join({py::str("[bold]"), qv::escape_markup(item[0]), py::str("[/bold]: "),
                                   qv::escape_markup(item[1])}));
        }
        // The panel's texts are written for the callback's own console: a text
        // it cannot encode would stay in its buffer and fail every later panel.
        py::object output = qv::output_of(console);
        // The check is made on the joined text, after all the lines are in place, so nothing
        // reaches the panel unchecked. The title gets the same treatment because the panel writes
        // both to the same output.
        py::object body = qv::writable_line(py::str("\n").attr("join")(lines), output);
        py::object title = qv::writable_line(
            qv::join({py::str("Evaluation Results (Step "), py::str(state.attr("global_step")), py::str(")")}), output);
        py::object panel = call.global("Panel")(body, py::arg("title") = title, py::arg("border_style") = "yellow");
        console.attr("print")(panel);
    }
    return py::none();
}

// Runs once per evaluation batch.
py::object on_prediction_step(Call &, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                              py::handle eval_dataloader, py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    // Adding the task needs a process that is zero both in the world and on its own machine. Where
    // the second flag is false, eval_task stays None and the update further down is passed over.
    if (!qv::truth(qv::get_attr(self, QV_NAME("eval_task"))) && qv::truth(qv::get_attr(state, QV_NAME("is_local_process_zero")))) {
        py::object total = py::int_(1);
        // The length of a data loader is its number of batches, so 25 batches give a total of 25
        // and each call moves the bar by one. A missing or empty loader falls back to 1.
        if (qv::truth(eval_dataloader)) total = py::int_(qv::length(eval_dataloader));
        qv::set_attr(self, QV_NAME("eval_task"),
                 qv::call_method_kw(qv::get_attr(self, QV_NAME("progress")), QV_NAME("add_task"), QV_KEYWORDS("total"),
                                    QV_NAME("[yellow]Evaluating"), total));
    }
    // The attribute is read again because the task may have been added just above. This way the
    // batch that creates the task is counted too, and the bar can reach its total.
    py::object eval_task = qv::get_attr(self, QV_NAME("eval_task"));
    if (qv::truth(eval_task))
        qv::call_method_kw(qv::get_attr(self, QV_NAME("progress")), QV_NAME("update"), QV_KEYWORDS("advance"), eval_task,
                           py::int_(1));
    return py::none();
}

// Only this callback's own training task is taken off the display. The display may be carrying
// other tasks, so it is not stopped here, and the collected records stay available through
// get_all_metrics.
py::object on_train_end(Call &, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                        py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    py::object train_task = self.attr("train_task");
    if (qv::truth(train_task)) self.attr("progress").attr("remove_task")(train_task);
    return py::none();
}

// ---------------------------------------------------------------------------
// The earlier CheckpointAndUploadCallback

py::object upload_init(Call &call, py::handle self, py::handle client, py::handle adapter, py::handle recipe_id,
                       py::handle recipe_revision, py::handle stats_callback, py::handle output_dir,
                       py::handle upload_interval_minutes) {
    // The helper takes the recipe's identifier and revision last, while this constructor receives
    // them before the statistics callback. All of these are plain handles, so the compiler would
    // not notice two of them being swapped.
    checkpoint::set_common_fields(call, self, client, adapter, stats_callback, output_dir, upload_interval_minutes,
                                  recipe_id, recipe_revision);
    return py::none();
}

py::object upload_update_meta(Call &call, py::handle self, py::handle state_obj, py::handle overall_state,
                              py::handle error) {
    // This callback's state file is best effort, and says nothing when it fails.
    checkpoint::update_meta(call, self, state_obj, overall_state, error, [](const py::error_already_set &) {});
    return py::none();
}

// This callback's revision depends on the recipe only, whose identifier may be None.
py::object upload_to_quelvar(Call &call, py::handle self, py::handle /*final_upload*/) {
    // The revision is published with a list of exactly one dependency, the recipe reference. The
    // final_upload flag is accepted so that callers can pass it, but it changes nothing in this
    // method.
    py::list dependencies;
    dependencies.append(checkpoint::resource_ref(call, self.attr("recipe_id"), self.attr("recipe_revision"), "recipe"));
    checkpoint::upload_revision(call, self, dependencies);
    return py::none();
}

// Both flags are handed on unchanged to the shared helper. Their order matters, since two swapped
// handles would still compile.
py::object upload_save_and_upload(Call &call, py::handle self, py::handle state, py::handle final_upload,
                                  py::handle failed_upload) {
    checkpoint::save_and_upload(call, self, state, final_upload, failed_upload);
    return py::none();
}

// The failure-time save is best effort too: an ordinary error ends it silently.
py::object upload_trigger_final_upload_on_error(Call &, py::handle self, py::handle state) {
    // The call goes through the instance, so a subclass's save_and_upload is the one that runs.
    // Only failed_upload is set; final_upload keeps its default of False. The empty handler keeps
    // a failed save from hiding the training error that led here.
    qv::try_except([&] { self.attr("save_and_upload")(state, py::arg("failed_upload") = true); },
                   [](py::error_already_set &) {});
    return py::none();
}

}  // namespace

// The functions above find their Python classes by name through call.global, so the imports below
// have to supply those names. A missing one would only be noticed when the function that needs it
// runs.
QV_MODULE(statistic) {
    m.doc("Training statistics.\n"
          "\n"
          "StatisticsCollectionCallback turns the trainer's events into training,\n"
          "evaluation and GPU records kept in bounded log buffers, drives a training and\n"
          "an evaluation task on the process-wide progress display and prints each\n"
          "evaluation's metrics in a panel; only the world process zero records and\n"
          "draws. Beside it lives the earlier CheckpointAndUploadCallback, which saves and\n"
          "publishes a checkpoint only when its holder asks it to.");
    m.import("os");
    m.import("json");
    m.from("datetime", {"datetime", "timezone"});
    m.from("collections", {"defaultdict"});
    m.from("functools", {"partial"});
    m.from("typing", {"Any", "Dict", "Optional"});
    m.from("transformers", {"TrainerCallback", "TrainerState", "TrainerControl", "TrainingArguments"});
    m.from("rich.console", {"Console"});
    m.from("rich.panel", {"Panel"});
    m.from("rich.progress", {"SpinnerColumn", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeElapsedColumn",
                             "TimeRemainingColumn"});
    m.from("quelvar_sdk.fast.progress", {"ProgressWrapper", "CustomLossColumn"});
    m.from("quelvar_sdk.fast.train.sorvane", {"AdaptiveLogBuffer"});
    m.from("quelvar_sdk.utils.trainlogs", {"log_gpu_utilization"});
    m.from("quelvar_sdk.dto.adapter", {"AdapterMeta", "AdapterRevision"});
    m.from("quelvar_sdk.dto.resource", {"QuelvarMetaState", "QuelvarRevisionState", "QuelvarResourceRef"});
    m.import("pandas", "pd");


    // This reads a name that the transformers import above has just bound, so it has to stay below
    // that import. Both classes get the same base, which answers any trainer event they do not
    // define themselves.
    py::tuple callback_base = py::make_tuple(m.global("TrainerCallback"));
    // Each signature string sets the order in which the C++ function receives its handles after
    // self, with **kwargs arriving as the last one. A change to a string therefore needs the same
    // change in the function's parameters.
    m.class_("StatisticsCollectionCallback", callback_base)
        .doc("Collects a training run's training, evaluation and GPU records, shows its progress with the "
             "current loss and prints each evaluation's metrics.")
        .method("__init__(self, model, track_layer_stats=True, log_layer_stats_every: int = 200, "
                "log_gpu_every: int = 50, max_train_logs: int = 4000, max_eval_logs: int = 500, "
                "max_layer_logs: int = 500, max_gpu_logs: int = 2000, console=None)",
                stats_init)
        .method("_should_skip_log_entry(self, log_entry: Dict[str, Any]) -> bool", should_skip_log_entry,
                "True when the record holds a float NaN outside \"step\".")
        .method("_should_log_entry_in_buffer(self, log_entry: Dict[str, Any], buffer) -> bool",
                should_log_entry_in_buffer,
                "True when the record may enter the buffer: no NaN, and a step above the buffer's last record's.")
        .method("on_train_begin(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, "
                "**kwargs)", on_train_begin)
        .method("on_step_end(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, **kwargs)",
                on_step_end)
        .method("on_log(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, logs=None, "
                "**kwargs)", on_log)
        .method("on_evaluate(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, metrics, "
                "**kwargs)", on_evaluate)
        .method("on_prediction_step(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, "
                "eval_dataloader, **kwargs)", on_prediction_step)
        .method("on_train_end(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, "
                "**kwargs)", on_train_end)
        .method("get_all_metrics(self) -> Dict[str, Any]", get_all_metrics,
                "The records: \"train\" and \"eval\" lists, \"gpu\" and \"layers\" mappings of lists (the buffers' own).")
        .build();

    // No on_ method is registered here, so the trainer's events reach the base class and do
    // nothing. Saving starts only through a direct call to save_and_upload or
    // trigger_final_upload_on_error.
    m.class_("CheckpointAndUploadCallback", callback_base)
        .doc("Saves a checkpoint and publishes it as a new adapter revision when asked to; reacts to no trainer event.")
        .method("__init__(self, client, adapter, recipe_id, recipe_revision, stats_callback, "
                "output_dir: str = \"./checkpoint\", upload_interval_minutes: int = 5)",
                upload_init)
        .method("_update_meta(self, state_obj, overall_state: str, error: Optional[str] = None) -> None",
                upload_update_meta)
        .method("_upload_to_quelvar(self, final_upload=False) -> None", upload_to_quelvar)
        .method("save_and_upload(self, state, final_upload=False, failed_upload=False) -> None",
                upload_save_and_upload)
        .method("trigger_final_upload_on_error(self, state) -> None", upload_trigger_final_upload_on_error)
        .build();
}
