// quelvar_sdk.fast.train.callbacks.upload: checkpoint upload during training.
//
// `CheckpointAndUploadCallback` keeps a training run's checkpoint published on
// the hub: on the world process zero it saves the adapter, the statistics
// callback's records and the run-state file and publishes them as a new adapter
// revision when training begins, after every evaluation and when training ends;
// once the upload interval has passed, a step end asks the trainer for an
// evaluation so that a checkpoint follows. After a training error the caller
// publishes a last checkpoint marked as failed.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "checkpoint_support.hpp"

namespace {

namespace py = pybind11;
using qv::Call;
namespace checkpoint = quelvar::checkpoint;

using checkpoint::now_utc;

// Read at every step end.
bool world_process_zero(py::handle state) { return qv::truth(qv::get_attr(state, QV_NAME("is_world_process_zero"))); }

// Logs "<prefix><error text>" through the root logger at level ERROR.
void log_failure(const Call &call, const char *prefix, const py::error_already_set &failure) {
    call.global("logging").attr("error")(qv::error_line(prefix, failure));
}

// ---------------------------------------------------------------------------
// Checkpoint saving

py::object callback_init(Call &call, py::handle self, py::handle client, py::handle adapter, py::handle recipe_id,
                         py::handle recipe_revision, py::handle model_id, py::handle model_revision,
                         py::handle stats_callback, py::handle output_dir, py::handle upload_interval_minutes) {
    checkpoint::set_common_fields(call, self, client, adapter, stats_callback, output_dir, upload_interval_minutes,
                                  recipe_id, recipe_revision);
    self.attr("model_id") = model_id;
    self.attr("model_revision") = model_revision;
    return py::none();
}

py::object update_meta(Call &call, py::handle self, py::handle state_obj, py::handle overall_state,
                       py::handle error) {
    checkpoint::update_meta(call, self, state_obj, overall_state, error, [&](const py::error_already_set &failure) {
        log_failure(call, "Failed to write meta.json: ", failure);
    });
    return py::none();
}

py::object save_and_upload(Call &call, py::handle self, py::handle state, py::handle final_upload,
                           py::handle failed_upload) {
    checkpoint::save_and_upload(call, self, state, final_upload, failed_upload);
    return py::none();
}

// The revision depends on the base model first, then on the recipe; either
// identifier may be None.
py::object upload_to_quelvar(Call &call, py::handle self, py::handle /*final_upload*/) {
    py::list dependencies;
    dependencies.append(checkpoint::resource_ref(call, self.attr("model_id"), self.attr("model_revision"), "model"));
    dependencies.append(checkpoint::resource_ref(call, self.attr("recipe_id"), self.attr("recipe_revision"), "recipe"));
    checkpoint::upload_revision(call, self, dependencies);
    return py::none();
}

// ---------------------------------------------------------------------------
// Trainer events

py::object on_train_begin(Call &call, py::handle self, py::handle /*args*/, py::handle state,
                          py::handle /*control*/, py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    try {
        self.attr("save_and_upload")(state);
    } catch (py::error_already_set &failure) {
        if (qv::is_ordinary(failure)) log_failure(call, "Could not save initial training state: ", failure);
        throw;
    }
    return py::none();
}

// The interval decision of the process that publishes: true (and `last_save`
// moved to now) when more than the upload interval has passed since it.
bool interval_passed(const Call &call, py::handle self) {
    py::object last_save = qv::get_attr(self, QV_NAME("last_save"));
    py::object elapsed = qv::call_method(now_utc(call) - last_save, QV_NAME("total_seconds"));
    py::object minutes = qv::get_attr(self, QV_NAME("upload_interval_minutes"));
    py::object limit = minutes * py::int_(60);
    if (!qv::compare(elapsed, limit, Py_GT)) return false;
    qv::set_attr(self, QV_NAME("last_save"), now_utc(call));
    return true;
}

// The process group of a distributed run of more than one process, or None.
// Nothing needs torch.distributed loaded for a single-process run: a group can
// only exist once it has been imported.
py::object distributed_group_module() {
    PyObject *module = PyImport_GetModule(QV_NAME("torch.distributed"));
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object dist = py::reinterpret_steal<py::object>(module);
    if (!qv::truth(qv::call_method(dist, QV_NAME("is_available"))) || !qv::truth(qv::call_method(dist, QV_NAME("is_initialized"))))
        return py::none();
    py::object world_size = qv::call_method(dist, QV_NAME("get_world_size"));
    return qv::compare(world_size, py::int_(1), Py_GT) ? dist : py::none();
}

py::object on_step_end(Call &call, py::handle self, py::handle /*args*/, py::handle state, py::handle control,
                       py::handle /*kwargs*/) {
    py::object dist = distributed_group_module();
    if (dist.is_none()) {
        if (!world_process_zero(state)) return py::none();
        if (interval_passed(call, self)) qv::set_attr(control, QV_NAME("should_evaluate"), Py_True);
        return py::none();
    }

    // Every process evaluates together (the evaluation gathers across the group),
    // so the publishing process decides and all processes learn the decision in
    // one broadcast, which each of them joins at every step end.
    const bool decided = world_process_zero(state) && interval_passed(call, self);
    py::object torch = qv::steal(PyImport_Import(QV_NAME("torch")));
    py::object device = py::str("cpu");
    if (qv::equal(py::str(qv::call_method(dist, QV_NAME("get_backend"))), QV_NAME("nccl")))
        device = qv::call(qv::get_attr(torch, QV_NAME("device")), py::str("cuda"),
                          qv::call_method(qv::get_attr(torch, QV_NAME("cuda")), QV_NAME("current_device")));
    py::object flag = qv::call_kw(qv::get_attr(torch, QV_NAME("tensor")), QV_KEYWORDS("dtype", "device"),
                                  py::make_tuple(decided ? 1 : 0), qv::get_attr(torch, QV_NAME("int64")), device);
    qv::call_method_kw(dist, QV_NAME("broadcast"), QV_KEYWORDS("src"), flag, py::int_(0));
    if (qv::truth(qv::call_method(flag, QV_NAME("item")))) qv::set_attr(control, QV_NAME("should_evaluate"), Py_True);
    return py::none();
}

py::object on_evaluate(Call &call, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                       py::handle /*metrics*/, py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    qv::try_except([&] { self.attr("save_and_upload")(state, py::arg("final_upload") = false); },
                   [&](py::error_already_set &failure) {
                       log_failure(call, "Could not save intermediate training state: ", failure);
                   });
    return py::none();
}

// Stops the display while `pending` is on its way out; an error of the stop
// replaces it, carrying it as its context.
void stop_display(py::handle self, const py::error_already_set *pending) {
    try {
        self.attr("stats_callback").attr("progress").attr("stop")();
    } catch (py::error_already_set &stop_failure) {
        if (pending) qv::chain_context(stop_failure.value(), pending->value());
        throw;
    }
}

py::object on_train_end(Call &call, py::handle self, py::handle /*args*/, py::handle state, py::handle /*control*/,
                        py::handle /*kwargs*/) {
    if (!world_process_zero(state)) return py::none();
    try {
        self.attr("save_and_upload")(state, py::arg("final_upload") = true);
    } catch (py::error_already_set &failure) {
        // The display stops whatever ended the save, also when logging fails.
        try {
            if (qv::is_ordinary(failure)) log_failure(call, "Could not save final training state: ", failure);
        } catch (py::error_already_set &log_failure_error) {
            qv::chain_context(log_failure_error.value(), failure.value());
            stop_display(self, &log_failure_error);
            throw;
        }
        stop_display(self, &failure);
        throw;
    }
    stop_display(self, nullptr);
    return py::none();
}

py::object trigger_final_upload_on_error(Call &call, py::handle self, py::handle state) {
    qv::try_except([&] { self.attr("save_and_upload")(state, py::arg("failed_upload") = true); },
                   [&](py::error_already_set &failure) {
                       log_failure(call, "Could not save failed training state: ", failure);
                   });
    return py::none();
}

}  // namespace

QV_MODULE(upload) {
    m.doc("Checkpoint upload during training.\n"
          "\n"
          "CheckpointAndUploadCallback keeps a training run's checkpoint published on the\n"
          "hub: on the world process zero it saves the adapter, the statistics records and\n"
          "the run-state file and publishes them as a new adapter revision when training\n"
          "begins, after every evaluation and when training ends; once the upload interval\n"
          "has passed, a step end asks the trainer for an evaluation.");
    m.from("glob", {"glob"});
    m.import("os");
    m.from("datetime", {"datetime", "timezone"});
    m.import("logging");
    m.from("transformers", {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"});
    m.from("quelvar_sdk.fast.train.callbacks.statistic", {"StatisticsCollectionCallback"});
    m.from("quelvar_sdk.dto.adapter", {"AdapterMeta", "AdapterRevision"});
    m.from("quelvar_sdk.dto.resource", {"QuelvarMetaState", "QuelvarRevisionState", "QuelvarResourceRef"});
    m.import("pandas", "pd");
    m.import("json");

    m.class_("CheckpointAndUploadCallback", py::make_tuple(m.global("TrainerCallback")))
        .doc("Saves the training run's checkpoint and publishes it as a new adapter revision when training begins, "
             "after every evaluation and when training ends; asks for an evaluation once the upload interval has "
             "passed.")
        .method("__init__(self, client, adapter, recipe_id, recipe_revision, model_id, model_revision, "
                "stats_callback: StatisticsCollectionCallback, output_dir: str = \"./checkpoint\", "
                "upload_interval_minutes: int = 5)",
                callback_init)
        .method("_update_meta(self, state_obj, overall_state: str, error: Optional[str] = None) -> None", update_meta)
        .method("on_step_end(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, **kwargs)",
                on_step_end)
        .method("on_evaluate(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, metrics, "
                "**kwargs)", on_evaluate)
        .method("on_train_end(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, **kwargs)",
                on_train_end)
        .method("on_train_begin(self, args, state, control, **kwargs)", on_train_begin)
        .method("save_and_upload(self, state, final_upload=False, failed_upload=False) -> None", save_and_upload)
        .method("_upload_to_quelvar(self, final_upload=False) -> None", upload_to_quelvar)
        .method("trigger_final_upload_on_error(self, state: TrainerState) -> None", trigger_final_upload_on_error)
        .build();
}
