// What the two checkpoint-upload callbacks (the earlier one in
// quelvar_sdk.fast.train.callbacks.statistic and the one in
// quelvar_sdk.fast.train.callbacks.upload) share: the save of a checkpoint
// directory, its state file, the walk that lists its files and the upload of
// those files as a new adapter revision.
//
// Every Python name used here is read from the calling module's globals at call
// time, so a test or a caller that replaces `pd`, `os` or a record class in one
// module sees that module use its replacement.
#pragma once

#include "qv/binding.hpp"

#include <string>
#include <vector>

namespace quelvar::checkpoint {

namespace py = pybind11;

/// `datetime.now(timezone.utc)`, through the calling module's names.
inline py::object now_utc(const qv::Call &call) {
    return call.global("datetime").attr("now")(call.global("timezone").attr("utc"));
}

/// `str(value)`: the text form of an identifier in a hub path (a text unchanged,
/// a number in decimal, anything else by its own conversion).
inline py::str text(py::handle value) { return py::str(value); }

/// A snapshot of a mapping's items as a list of pairs: the mapping may change
/// (or run code) while its records are handled.
inline py::list items_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

// ---------------------------------------------------------------------------
// Metric tables

/// Writes the records as a Parquet table: one row per record, one column per key.
inline void write_table(const qv::Call &call, py::handle records, py::handle path) {
    py::object frame = call.global("pd").attr("DataFrame")(records);
    frame.attr("to_parquet")(path, py::arg("index") = false);
}

/// The records of every key of `grouped` (GPU index or layer name to records),
/// key after key, each tagged in place with its key under `key_name`.
inline py::list tagged_records(py::handle grouped, const char *key_name) {
    py::list rows;
    py::str key_field(key_name);
    for (py::handle pair : items_of(grouped)) {
        std::vector<py::object> item = qv::unpack(pair, 2);
        py::object key = item[0];
        for (py::handle record : py::list(item[1])) {
            if (PyObject_SetItem(record.ptr(), key_field.ptr(), key.ptr()) < 0) throw py::error_already_set();
            rows.append(record);
        }
    }
    return rows;
}

/// The checkpoint's tables under <output_dir>/_quelvar/metrics: each written only
/// when it has records; the layer and GPU records gain their key in place.
inline void write_metric_tables(const qv::Call &call, py::handle output_dir, py::handle metrics) {
    py::object path = call.global("os").attr("path");
    py::object metrics_dir = path.attr("join")(output_dir, "_quelvar", "metrics");
    call.global("os").attr("makedirs")(metrics_dir, py::arg("exist_ok") = true);

    py::object train = metrics.attr("get")("train");
    if (qv::truth(train)) write_table(call, train, path.attr("join")(metrics_dir, "train_metrics.parquet"));
    py::object evaluation = metrics.attr("get")("eval");
    if (qv::truth(evaluation)) write_table(call, evaluation, path.attr("join")(metrics_dir, "eval_metrics.parquet"));

    py::list layer_rows = tagged_records(metrics.attr("get")("layers", py::dict()), "layer_name");
    if (!layer_rows.empty()) write_table(call, layer_rows, path.attr("join")(metrics_dir, "layer_metrics.parquet"));
    py::list gpu_rows = tagged_records(metrics.attr("get")("gpu", py::dict()), "gpu_index");
    if (!gpu_rows.empty()) write_table(call, gpu_rows, path.attr("join")(metrics_dir, "gpu_metrics.parquet"));
}

// ---------------------------------------------------------------------------
// State file

/// The state record: "state", "timestamp", "completed_steps", "total_steps" and,
/// for a non-empty error text, "error".
inline py::dict state_record(const qv::Call &call, py::handle state_obj, py::handle overall_state,
                             py::handle error) {
    py::dict record;
    record["state"] = overall_state;
    record["timestamp"] = now_utc(call).attr("isoformat")();
    record["completed_steps"] = state_obj.attr("global_step");
    // A state whose max_steps cannot be read, or is None, plans no known total.
    py::object total = py::str("unknown");
    try {
        py::object max_steps = state_obj.attr("max_steps");
        if (!max_steps.is_none()) total = max_steps;
    } catch (py::error_already_set &failure) {
        if (!qv::is_ordinary(failure)) throw;
    }
    record["total_steps"] = total;
    if (!error.is_none() && qv::truth(error)) record["error"] = error;
    return record;
}

/// Writes `record` as the one-line state file `path` (<output_dir>/meta.json). The text
/// goes to a dot-named file beside it (created as an ordinary open creates a
/// file, so with the usual permissions), which then replaces meta.json in one
/// rename: a reader, or an upload, sees the old file or the new one, never a
/// half-written one. The walk skips dot-named files, so a temporary file left
/// behind by a crash is never uploaded; on an ordinary failure it is removed
/// and the failure raised.
inline void write_state_file(const qv::Call &call, py::handle output_dir, py::handle path, py::handle record) {
    py::object os = call.global("os");
    py::object text = call.global("json").attr("dumps")(record);
    py::object token = os.attr("urandom")(8).attr("hex")();
    py::object temporary = os.attr("path").attr("join")(output_dir, py::str(".meta.json.") + py::str(token) + py::str(".tmp"));
    bool created = false;
    try {
        py::object handle = py::module_::import("builtins").attr("open")(temporary, "x", py::arg("encoding") = "utf-8");
        created = true;
        try {
            handle.attr("write")(text);
        } catch (py::error_already_set &) {
            try {
                handle.attr("close")();
            } catch (py::error_already_set &close_failure) {
                if (!qv::is_ordinary(close_failure)) throw;
            }
            throw;
        }
        handle.attr("close")();
        os.attr("replace")(temporary, path);
    } catch (py::error_already_set &failure) {
        if (created && qv::is_ordinary(failure)) {
            try {
                os.attr("unlink")(temporary);
            } catch (py::error_already_set &unlink_failure) {
                if (!qv::is_ordinary(unlink_failure)) throw;
            }
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// The checkpoint's files

/// One file to upload: its local path as the walk names it and its path relative
/// to the checkpoint directory, components joined by "/".
struct CheckpointFile {
    py::object local_path;  ///< output_dir, "/" and the path below it
    py::object relative;    ///< the hub-side name below the revision's files
};

/// Whether `real` (a resolved path) is `root` or lies below it.
inline bool inside(const qv::Call &call, py::handle real, py::handle root) {
    if (py::str(real).equal(py::str(root))) return true;
    py::object prefix = py::str(root).attr("rstrip")(call.global("os").attr("sep")) + py::str(call.global("os").attr("sep"));
    return qv::truth(py::str(real).attr("startswith")(prefix));
}

/// The (device, inode) pair that names a directory once, whatever path reaches it.
inline py::object identity_of(py::handle stat_result) {
    return py::make_tuple(stat_result.attr("st_dev"), stat_result.attr("st_ino"));
}

/// Every regular file below `output_dir`, depth first in the order the file system
/// lists each directory, each directory's files right after its own entry.
/// Dot-named entries are skipped and not entered; a directory that cannot be
/// listed is passed over. Symbolic links are followed only where they stay
/// inside the checkpoint directory: a link whose target lies elsewhere is never
/// uploaded or entered, and a directory already entered (by its device and
/// inode) is not entered again, so links that loop end the walk.
inline std::vector<CheckpointFile> list_checkpoint_files(const qv::Call &call, py::handle output_dir) {
    py::object os = call.global("os");
    py::object realpath = os.attr("path").attr("realpath");
    py::object root_real = realpath(output_dir);
    py::str directory_text(output_dir);

    struct Level {
        py::list entries;    ///< the directory's entries, read once
        std::size_t next;    ///< the next entry to look at
        py::str local;       ///< the directory's local path
        py::object relative; ///< its path below output_dir (None for the root)
    };
    std::vector<CheckpointFile> files;
    py::set visited;

    auto listing = [&](py::handle directory) -> py::object {
        try {
            py::object scanner = os.attr("scandir")(directory);
            py::list entries;
            try {
                entries = py::list(scanner);
            } catch (py::error_already_set &) {
                scanner.attr("close")();
                throw;
            }
            scanner.attr("close")();
            return entries;
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return py::none();
        }
    };
    // is_dir / is_file of an entry, following links (is_symlink without); a
    // broken or unreadable entry is none of them.
    auto test = [](py::handle entry, const char *method, bool follow) -> bool {
        try {
            if (!follow) return qv::truth(entry.attr(method)());
            return qv::truth(entry.attr(method)(py::arg("follow_symlinks") = true));
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return false;
        }
    };

    try {
        visited.add(identity_of(os.attr("stat")(output_dir)));
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_OSError)) throw;
        return files;  // no directory, no files
    }
    py::object root_entries = listing(output_dir);
    if (root_entries.is_none()) return files;

    std::vector<Level> stack;
    stack.push_back(Level{py::reinterpret_borrow<py::list>(root_entries), 0, directory_text, py::none()});
    while (!stack.empty()) {
        Level &level = stack.back();
        if (level.next >= static_cast<std::size_t>(py::len(level.entries))) {
            stack.pop_back();
            continue;
        }
        py::object entry = level.entries[level.next++];
        py::str name(entry.attr("name"));
        if (qv::truth(name.attr("startswith")("."))) continue;
        py::str local = py::str(level.local) + py::str("/") + name;
        py::object relative = level.relative.is_none() ? py::object(name)
                                                       : py::object(py::str(level.relative) + py::str("/") + name);
        const bool is_link = test(entry, "is_symlink", false);
        if (test(entry, "is_dir", true)) {
            if (is_link && !inside(call, realpath(local), root_real)) continue;
            py::object identity;
            try {
                identity = identity_of(entry.attr("stat")(py::arg("follow_symlinks") = true));
            } catch (py::error_already_set &failure) {
                if (!failure.matches(PyExc_OSError)) throw;
                continue;
            }
            if (visited.contains(identity)) continue;
            visited.add(identity);
            py::object entries = listing(local);
            if (entries.is_none()) continue;
            // `level` may move when the stack grows: nothing reads it after this push.
            stack.push_back(Level{py::reinterpret_borrow<py::list>(entries), 0, local, relative});
        } else if (test(entry, "is_file", true)) {
            if (is_link && !inside(call, realpath(local), root_real)) continue;
            files.push_back(CheckpointFile{local, relative});
        }
    }
    return files;
}

// ---------------------------------------------------------------------------
// Upload

/// Publishes the checkpoint directory as one new revision of `self.adapter`:
/// creates the revision, uploads every file while an upload task advances on the
/// statistics callback's display, marks the revision ready with `dependencies`,
/// then makes it the adapter's last revision. Nothing is caught.
inline void upload_revision(const qv::Call &call, py::handle self, const py::list &dependencies) {
    py::object client = self.attr("client");
    py::object stats_callback = self.attr("stats_callback");
    auto adapter_path = [&] { return py::str("adapters/") + text(self.attr("adapter").attr("id")); };

    py::object revision = client.attr("post")(adapter_path() + py::str("/revisions"), py::dict(),
                                              py::arg("response_class") = call.global("AdapterRevision"));
    std::vector<CheckpointFile> files = list_checkpoint_files(call, self.attr("output_dir"));

    py::object task = stats_callback.attr("progress").attr("add_task")(
        "[green]Uploading", py::arg("total") = py::int_(static_cast<Py_ssize_t>(files.size())));
    for (const CheckpointFile &file : files) {
        py::str hub_path = adapter_path() + py::str("/revisions/") + text(revision.attr("id")) + py::str("/files/") +
                           py::str(file.relative);
        client.attr("upload_file")(hub_path, file.local_path, py::arg("progress") = stats_callback.attr("progress"));
        stats_callback.attr("progress").attr("update")(task, py::arg("advance") = 1);
    }

    revision.attr("state") = call.global("QuelvarRevisionState").attr("READY");
    revision.attr("fingerprints") = py::dict();
    revision.attr("dependencies") = dependencies;
    revision = client.attr("put")(adapter_path() + py::str("/revisions/") + text(revision.attr("id")), revision,
                                  py::arg("response_class") = call.global("AdapterRevision"));

    py::object adapter = self.attr("adapter");
    adapter.attr("state") = call.global("QuelvarMetaState").attr("READY");
    adapter.attr("last_revision") = revision.attr("id");
    self.attr("adapter") = client.attr("put")(adapter_path(), adapter,
                                              py::arg("response_class") = call.global("AdapterMeta"));
    stats_callback.attr("progress").attr("remove_task")(task);
}

/// A recipe or model reference as a revision's dependency.
inline py::object resource_ref(const qv::Call &call, py::handle id, py::handle revision, const char *type) {
    return call.global("QuelvarResourceRef")(py::arg("id") = id, py::arg("revision") = revision,
                                             py::arg("type") = type);
}

// ---------------------------------------------------------------------------
// Save

/// The one save path: model files, metric tables, the state file through
/// `self._update_meta`, the upload through `self._upload_to_quelvar`, then
/// `last_save`; a final save stops a live display. Nothing is caught.
inline void save_and_upload(const qv::Call &call, py::handle self, py::handle state, py::handle final_upload,
                            py::handle failed_upload) {
    py::object output_dir = self.attr("output_dir");
    py::object stats_callback = self.attr("stats_callback");
    stats_callback.attr("model").attr("save_pretrained")(output_dir);
    py::object metrics = stats_callback.attr("get_all_metrics")();
    write_metric_tables(call, output_dir, metrics);

    const bool final_save = qv::truth(final_upload);
    const char *overall_state = final_save ? "finished" : "training";
    if (qv::truth(failed_upload)) overall_state = "failed";
    self.attr("_update_meta")(state, overall_state);
    self.attr("_upload_to_quelvar")(py::arg("final_upload") = final_upload);
    self.attr("last_save") = now_utc(call);

    if (final_save) {
        py::object progress = stats_callback.attr("progress");
        if (qv::truth(progress.attr("live"))) progress.attr("stop")();
    }
}

/// The fields both callbacks' constructors set first, in their documented
/// order: the hub client, the adapter, the statistics callback, the output
/// directory, the upload interval, the time of the last save (now) and the
/// recipe the run trains on.
inline void set_common_fields(const qv::Call &call, py::handle self, py::handle client, py::handle adapter,
                              py::handle stats_callback, py::handle output_dir, py::handle interval_minutes,
                              py::handle recipe_id, py::handle recipe_revision) {
    call.global("TrainerCallback").attr("__init__")(self);
    self.attr("client") = client;
    self.attr("adapter") = adapter;
    self.attr("stats_callback") = stats_callback;
    self.attr("output_dir") = output_dir;
    self.attr("upload_interval_minutes") = interval_minutes;
    self.attr("last_save") = now_utc(call);
    self.attr("recipe_id") = recipe_id;
    self.attr("recipe_revision") = recipe_revision;
}

/// Writes "meta.json" in the output directory from the state record. An
/// ordinary failure goes to `on_failure` and goes no further; anything else
/// propagates.
template <typename OnFailure>
void update_meta(const qv::Call &call, py::handle self, py::handle state_obj, py::handle overall_state,
                 py::handle error, OnFailure on_failure) {
    py::dict record = state_record(call, state_obj, overall_state, error);
    py::object output_dir = self.attr("output_dir");
    py::object path = call.global("os").attr("path").attr("join")(output_dir, "meta.json");
    try {
        write_state_file(call, output_dir, path, record);
    } catch (py::error_already_set &failure) {
        if (!qv::is_ordinary(failure)) throw;
        on_failure(failure);
    }
}

}  // namespace quelvar::checkpoint
