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

/// `datetime.now(timezone.utc)`, through the calling module's names (every
/// step end of the upload callback reads it).
inline py::object now_utc(const qv::Call &call) {
    return qv::call_method(call.global(QV_NAME("datetime")), QV_NAME("now"),
                           qv::get_attr(call.global(QV_NAME("timezone")), QV_NAME("utc")));
}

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
            qv::set_item(record, key_field, key);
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
    qv::try_except(
        [&] {
            py::object max_steps = state_obj.attr("max_steps");
            if (!max_steps.is_none()) total = max_steps;
        },
        [](py::error_already_set &) {});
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
    auto ignored = [](py::error_already_set &) {};
    bool created = false;
    try {
        py::object handle = py::module_::import("builtins").attr("open")(temporary, "x", py::arg("encoding") = "utf-8");
        created = true;
        try {
            handle.attr("write")(text);
        } catch (py::error_already_set &) {
            qv::try_except([&] { handle.attr("close")(); }, ignored);
            throw;
        }
        handle.attr("close")();
        os.attr("replace")(temporary, path);
    } catch (py::error_already_set &failure) {
        if (created && qv::is_ordinary(failure)) qv::try_except([&] { os.attr("unlink")(temporary); }, ignored);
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
    if (qv::equal(py::str(real), py::str(root))) return true;
    py::object prefix = py::str(root).attr("rstrip")(call.global("os").attr("sep")) + py::str(call.global("os").attr("sep"));
    return qv::truth(py::str(real).attr("startswith")(prefix));
}

/// The walk behind `list_checkpoint_files`, in two passes over the tree.
///
/// The first pass walks the real directories from the checkpoint directory
/// down, each under its own name, and sets every link to a directory aside at
/// its place in the order. Only then, once every directory the checkpoint
/// holds under a name of its own is known, the second pass follows the links
/// in that order: a link adds what lies behind it only when that directory
/// has no name of its own in the walk and no earlier link entered it. So the
/// files of a real directory are uploaded under its own name whatever order
/// the file system lists a directory in, and links that loop end the walk.
class CheckpointWalk {
public:
    CheckpointWalk(const qv::Call &call, py::handle output_dir)
        : call_(call), os_(call.global("os")), realpath_(os_.attr("path").attr("realpath")),
          output_dir_(py::reinterpret_borrow<py::object>(output_dir)), root_real_(realpath_(output_dir)),
          root_(py::str(output_dir)) {}

    std::vector<CheckpointFile> files() {
        std::vector<CheckpointFile> files;
        py::object root_identity;
        try {
            root_identity = identity_of(os_.attr("stat")(output_dir_));
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return files;  // no directory, no files
        }
        own_.add(root_identity);
        py::object entries = listing(output_dir_);
        if (entries.is_none()) return files;

        std::vector<Found> found;
        walk(Level{py::reinterpret_borrow<py::list>(entries), 0, root_, py::none()}, true, found);
        for (const Found &item : found) {
            if (!item.directory_link) {
                files.push_back(item.file);
                continue;
            }
            if (!stays_inside(item.file.local_path)) continue;
            py::object link_entries = enter(item.entry, item.file.local_path, true);
            if (link_entries.is_none()) continue;
            std::vector<Found> behind;
            walk(Level{py::reinterpret_borrow<py::list>(link_entries), 0, item.file.local_path, item.file.relative},
                 false, behind);
            for (const Found &file : behind) files.push_back(file.file);
        }
        return files;
    }

private:
    struct Level {
        py::list entries;    ///< the directory's entries, read once
        std::size_t next;    ///< the next entry to look at
        py::str local;       ///< the directory's local path
        py::object relative; ///< its path below output_dir (None for the root)
    };
    /// A file of the walk, or a link to a directory set aside for the second pass.
    struct Found {
        CheckpointFile file;
        py::object entry;           ///< the link's directory entry
        bool directory_link = false;
    };

    /// The (device, inode) pair that names a directory once, whatever path reaches it.
    static py::object identity_of(py::handle stat_result) {
        return py::make_tuple(qv::get_attr(stat_result, QV_NAME("st_dev")), qv::get_attr(stat_result, QV_NAME("st_ino")));
    }

    /// The entries of a directory, or None for one that cannot be listed.
    py::object listing(py::handle directory) {
        try {
            py::object scanner = qv::call(qv::get_attr(os_, QV_NAME("scandir")), directory);
            py::list entries;
            try {
                entries = py::list(scanner);
            } catch (py::error_already_set &) {
                qv::call_method(scanner, QV_NAME("close"));
                throw;
            }
            qv::call_method(scanner, QV_NAME("close"));
            return entries;
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return py::none();
        }
    }

    /// is_dir / is_file of an entry, following links (is_symlink without); a
    /// broken or unreadable entry is none of them.
    static bool test(py::handle entry, PyObject *method, bool follow) {
        try {
            if (!follow) return qv::truth(qv::call_method(entry, method));
            return qv::truth(qv::call_method_kw(entry, method, QV_KEYWORDS("follow_symlinks"), Py_True));
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return false;
        }
    }

    bool stays_inside(py::handle local) { return inside(call_, realpath_(local), root_real_); }

    /// The entries of the directory `entry` names when the walk may enter it
    /// (None when it may not). A real directory met under its own name is
    /// entered once: only a mount can show it a second time. Behind a link,
    /// a directory is entered only when it lies inside the checkpoint and is
    /// neither walked under a name of its own nor entered before.
    py::object enter(py::handle entry, py::handle local, bool behind_link) {
        py::object identity;
        try {
            identity = identity_of(qv::call_method_kw(entry, QV_NAME("stat"), QV_KEYWORDS("follow_symlinks"), Py_True));
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_OSError)) throw;
            return py::none();
        }
        if (own_.contains(identity) || entered_.contains(identity)) return py::none();
        (behind_link ? entered_ : own_).add(identity);
        return listing(local);
    }

    /// Walks depth first from `start` in the order each directory lists,
    /// each directory's files right after its own entry. Under own names
    /// (`own_names`) a link to a directory is set aside in `found`; behind a
    /// link every directory goes through the link rule of `enter`.
    void walk(Level start, bool own_names, std::vector<Found> &found) {
        std::vector<Level> stack;
        stack.push_back(std::move(start));
        while (!stack.empty()) {
            Level &level = stack.back();
            if (level.next >= static_cast<std::size_t>(qv::length(level.entries))) {
                stack.pop_back();
                continue;
            }
            py::object entry = level.entries[level.next++];
            py::str name(qv::get_attr(entry, QV_NAME("name")));
            if (qv::truth(qv::call_method(name, QV_NAME("startswith"), QV_NAME(".")))) continue;
            py::str local = qv::join({level.local, QV_NAME("/"), name});
            py::object relative = level.relative.is_none() ? py::object(name)
                                                           : qv::join({level.relative, QV_NAME("/"), name});
            const bool is_link = test(entry, QV_NAME("is_symlink"), false);
            if (test(entry, QV_NAME("is_dir"), true)) {
                if (is_link && own_names) {
                    found.push_back(Found{CheckpointFile{local, relative}, entry, true});
                    continue;
                }
                if (is_link && !stays_inside(local)) continue;
                py::object entries = enter(entry, local, !own_names);
                if (entries.is_none()) continue;
                // `level` may move when the stack grows: nothing reads it after this push.
                stack.push_back(Level{py::reinterpret_borrow<py::list>(entries), 0, local, relative});
            } else if (test(entry, QV_NAME("is_file"), true)) {
                if (is_link && !stays_inside(local)) continue;
                found.push_back(Found{CheckpointFile{local, relative}, py::none(), false});
            }
        }
    }

    const qv::Call &call_;
    py::object os_;
    py::object realpath_;
    py::object output_dir_;///< the checkpoint directory as the caller gave it
    py::object root_real_; ///< the same, resolved
    py::str root_;         ///< its text, which local paths start with
    py::set own_;          ///< directories walked under their own names
    py::set entered_;      ///< directories entered behind a link
};

/// Every regular file below `output_dir`, depth first in the order the file system
/// lists each directory, each directory's files right after its own entry.
/// Dot-named entries are skipped and not entered; a directory that cannot be
/// listed is passed over. Symbolic links are followed only where they stay
/// inside the checkpoint directory: a link whose target lies elsewhere is never
/// uploaded or entered, and a link to a directory the walk reaches under its
/// own name (or through an earlier link) adds nothing, so links that loop end
/// the walk (see `CheckpointWalk`).
inline std::vector<CheckpointFile> list_checkpoint_files(const qv::Call &call, py::handle output_dir) {
    return CheckpointWalk(call, output_dir).files();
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
    // f"adapters/{self.adapter.id}", read afresh for every request.
    auto adapter_path = [&] {
        return qv::join({QV_NAME("adapters/"), qv::text(qv::get_attr(qv::get_attr(self, QV_NAME("adapter")), QV_NAME("id")))});
    };
    auto revision_path = [&](py::handle revision) {
        return qv::join({adapter_path(), QV_NAME("/revisions/"), qv::text(qv::get_attr(revision, QV_NAME("id")))});
    };

    py::object revision = client.attr("post")(qv::join({adapter_path(), QV_NAME("/revisions")}), py::dict(),
                                              py::arg("response_class") = call.global("AdapterRevision"));
    std::vector<CheckpointFile> files = list_checkpoint_files(call, self.attr("output_dir"));

    py::object task = stats_callback.attr("progress").attr("add_task")(
        "[green]Uploading", py::arg("total") = py::int_(static_cast<Py_ssize_t>(files.size())));
    for (const CheckpointFile &file : files) {
        py::object hub_path = qv::join({revision_path(revision), QV_NAME("/files/"), py::str(file.relative)});
        py::object progress = qv::get_attr(stats_callback, QV_NAME("progress"));
        qv::call_method_kw(client, QV_NAME("upload_file"), QV_KEYWORDS("progress"), hub_path, file.local_path, progress);
        qv::call_method_kw(qv::get_attr(stats_callback, QV_NAME("progress")), QV_NAME("update"),
                           QV_KEYWORDS("advance"), task, py::int_(1));
    }

    revision.attr("state") = call.global("QuelvarRevisionState").attr("READY");
    revision.attr("fingerprints") = py::dict();
    revision.attr("dependencies") = dependencies;
    revision = client.attr("put")(revision_path(revision), revision,
                                  py::arg("response_class") = call.global("AdapterRevision"));

    py::object adapter = self.attr("adapter");
    adapter.attr("state") = call.global("QuelvarMetaState").attr("READY");
    adapter.attr("last_revision") = revision.attr("id");
    self.attr("adapter") = client.attr("put")(adapter_path(), adapter,
                                              py::arg("response_class") = call.global("AdapterMeta"));
    stats_callback.attr("progress").attr("remove_task")(task);
}

/// A recipe or model reference as a revision's dependency (an identifier may be None).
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

/// The fields both callbacks' constructors set first, in the order `vars()`
/// of a new callback lists them: the hub client, the adapter, the statistics
/// callback, the output directory, the upload interval, the time of the last
/// save (now) and the recipe the run trains on.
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
    qv::try_except([&] { write_state_file(call, output_dir, path, record); },
                   [&](py::error_already_set &failure) { on_failure(failure); });
}

}  // namespace quelvar::checkpoint
