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

#include "checkpoint_support.hpp"

namespace {

namespace py = pybind11;
using qv::Call;
namespace checkpoint = quelvar::checkpoint;
using qv::truth;

using checkpoint::now_utc;

bool world_process_zero(py::handle state) { return truth(state.attr("is_world_process_zero")); }

// Logs "<prefix><error text>" through the root logger at level ERROR.
void log_failure(const Call &call, const char *prefix, const py::error_already_set &failure) {
    call.global("logging").attr("error")(py::str(prefix) + py::str(failure.value()));
}

// ---------------------------------------------------------------------------
// Checkpoint saving

py::object callback_init(Call &call) {
    py::handle self = call[0];
    checkpoint::set_common_fields(call, self, call[1], call[2], call[7], call[8], call[9], call[3], call[4]);
    self.attr("model_id") = call[5];
    self.attr("model_revision") = call[6];
    return py::none();
}

py::object update_meta(Call &call) {
    checkpoint::update_meta(call, call[0], call[1], call[2], call[3], [&](const py::error_already_set &failure) {
        log_failure(call, "Failed to write meta.json: ", failure);
    });
    return py::none();
}

py::object save_and_upload(Call &call) {
    checkpoint::save_and_upload(call, call[0], call[1], call[2], call[3]);
    return py::none();
}

py::object upload_to_quelvar(Call &call) {
    py::handle self = call[0];
    py::list dependencies;
    dependencies.append(checkpoint::resource_ref(call, self.attr("model_id"), self.attr("model_revision"), "model"));
    dependencies.append(checkpoint::resource_ref(call, self.attr("recipe_id"), self.attr("recipe_revision"), "recipe"));
    checkpoint::upload_revision(call, self, dependencies);
    return py::none();
}

// ---------------------------------------------------------------------------
// Trainer events

py::object on_train_begin(Call &call) {
    py::handle self = call[0], state = call[2];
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
    py::object last_save = self.attr("last_save");
    py::object elapsed = (now_utc(call) - last_save).attr("total_seconds")();
    py::object minutes = self.attr("upload_interval_minutes");
    py::object limit = minutes * py::int_(60);
    if (!qv::compare(elapsed, limit, Py_GT)) return false;
    self.attr("last_save") = now_utc(call);
    return true;
}

// The process group of a distributed run of more than one process, or None.
// Nothing needs torch.distributed loaded for a single-process run: a group can
// only exist once it has been imported.
py::object distributed_group_module() {
    PyObject *module = PyImport_GetModule(py::str("torch.distributed").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object dist = py::reinterpret_steal<py::object>(module);
    if (!truth(dist.attr("is_available")()) || !truth(dist.attr("is_initialized")())) return py::none();
    py::object world_size = dist.attr("get_world_size")();
    return qv::compare(world_size, py::int_(1), Py_GT) ? dist : py::none();
}

py::object on_step_end(Call &call) {
    py::handle self = call[0], state = call[2], control = call[3];
    py::object dist = distributed_group_module();
    if (dist.is_none()) {
        if (!world_process_zero(state)) return py::none();
        if (interval_passed(call, self)) control.attr("should_evaluate") = true;
        return py::none();
    }

    // Every process evaluates together (the evaluation gathers across the group),
    // so the publishing process decides and all processes learn the decision in
    // one broadcast, which each of them joins at every step end.
    const bool decided = world_process_zero(state) && interval_passed(call, self);
    py::object torch = py::module_::import("torch");
    py::object device = py::str("cpu");
    if (py::str(dist.attr("get_backend")()).equal(py::str("nccl")))
        device = torch.attr("device")("cuda", torch.attr("cuda").attr("current_device")());
    py::object flag = torch.attr("tensor")(py::make_tuple(decided ? 1 : 0), py::arg("dtype") = torch.attr("int64"),
                                           py::arg("device") = device);
    dist.attr("broadcast")(flag, py::arg("src") = 0);
    if (truth(flag.attr("item")())) control.attr("should_evaluate") = true;
    return py::none();
}

py::object on_evaluate(Call &call) {
    py::handle self = call[0], state = call[2];
    if (!world_process_zero(state)) return py::none();
    try {
        self.attr("save_and_upload")(state, py::arg("final_upload") = false);
    } catch (py::error_already_set &failure) {
        if (!qv::is_ordinary(failure)) throw;
        log_failure(call, "Could not save intermediate training state: ", failure);
    }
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

py::object on_train_end(Call &call) {
    py::handle self = call[0], state = call[2];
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

py::object trigger_final_upload_on_error(Call &call) {
    py::handle self = call[0];
    try {
        self.attr("save_and_upload")(call[1], py::arg("failed_upload") = true);
    } catch (py::error_already_set &failure) {
        if (!qv::is_ordinary(failure)) throw;
        log_failure(call, "Could not save failed training state: ", failure);
    }
    return py::none();
}

}  // namespace

QV_MODULE(upload) {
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
