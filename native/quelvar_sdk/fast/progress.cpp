// quelvar_sdk.fast.progress: the process-wide progress display.
//
// One display per process keeps any number of tasks, each a plain record under
// a text identifier, and draws one line: the active task's values, pushed into
// the single task of a rich progress display, or into one tqdm text bar when
// USE_TQDM asks for it. Drawing never fails its caller: a back-end failure is
// logged through the root logger and the work goes on.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "progress_support.hpp"

namespace {

namespace py = pybind11;
using qv::Call;
namespace support = quelvar::progress_support;

// Both are Python format texts. The percentage is padded to three characters with no decimals, so
// 7.4 shows as two spaces, then 7%. The description text is filled by `wrapper_format_description`
// from an object holding nothing but `description`; a custom format that names another attribute
// of `task` fails there, and during a draw that failure is logged.
constexpr const char *default_description_format = "[bold]{task.description}";
constexpr const char *default_percentage_format = "[progress.percentage]{task.percentage:>3.0f}%";

/// The construction keywords that choose the display's format texts: kept in
/// `rich_formats`, never handed to rich's `Progress`, which rejects them.
constexpr const char *format_keywords[][3] = {
    {"description", "description_format", default_description_format},
    {"percentage", "percentage_format", default_percentage_format},
    {"loss", "loss_format", support::default_loss_format},
};

// Runs `work`; an ordinary error is logged as `prefix` and its message, never raised.
template <typename Work>
void logging_failures(const Call &call, const char *prefix, Work work) {
    // Changes that `work` made before it failed are kept, since nothing is rolled back. State that
    // must be set either way belongs after this call, as `wrapper_stop` does with `live`.
    qv::try_except(work, [&](const py::error_already_set &error) {
        call.global("logging").attr("error")(qv::error_line(prefix, error));
    });
}

// `completed` capped at `total`, as the task state keeps it: the total when it is
// less than the candidate, otherwise the candidate.
py::object capped(const py::object &candidate, const py::object &total) {
    // With a total of 100, a candidate of 120 gives 100 and a candidate of 40 gives 40. Only the
    // upper end is bounded.
    return qv::compare(total, candidate, Py_LT) ? total : candidate;
}

// ---------------------------------------------------------------------------
// ProgressWrapper: singleton, back ends and lifecycle

py::object wrapper_init(Call &call, py::handle self, py::handle progress_args, py::handle console,
                        py::handle progress_kwargs) {
    // Python runs `__init__` on each `ProgressWrapper(...)` call, even when `__new__` hands back
    // an existing object. Without this return a later call would wipe the held tasks. It also
    // means that later arguments are ignored. The flag is read before this function sets it, so it
    // must already exist by then.
    if (qv::truth(self.attr("_initialized"))) return py::none();

    // The back end is chosen once, here. The other methods branch on the stored `use_tqdm`, so a
    // later change of the environment has no effect on this object.
    const bool use_tqdm = support::tqdm_mode_from_environment(call);
    self.attr("use_tqdm") = use_tqdm;
    self.attr("tasks_state") = py::dict();
    self.attr("active_task_id") = py::none();
    // Holds the identifier of rich's own single task, not one of ours. It is filled by `start` in
    // rich mode and stays None in text mode, which `add_task` relies on.
    self.attr("display_task_id") = py::none();
    self.attr("live") = false;
    self.attr("tqdm_instance") = py::none();
    // The description the text bar was built with: tqdm keeps its own copy
    // with ": " appended once set, so comparing with that would rebuild the bar
    // on every draw.
    self.attr("_tqdm_description") = py::none();
    // The names of the extra fields met so far in any task. New records are seeded from it so that
    // they carry the same names.
    self.attr("known_fields") = py::set();

    py::dict rich_formats;
    // Reads with `get`, leaving the keywords in place, so the formats are recorded in both modes.
    // It has to run before the removal below, or the caller's texts would be lost and the defaults
    // stored.
    for (const auto &entry : format_keywords)
        rich_formats[entry[0]] = progress_kwargs.attr("get")(entry[1], entry[2]);
    self.attr("rich_formats") = rich_formats;

    if (!use_tqdm) {
        // The None default lets a keyword the caller never passed go by without a KeyError. The
        // `progress` attribute is set in this branch alone, so code that touches it must check
        // `use_tqdm` first.
        for (const auto &entry : format_keywords) progress_kwargs.attr("pop")(entry[1], py::none());
        self.attr("progress") = support::make_rich_progress(call, py::reinterpret_borrow<py::tuple>(progress_args), console,
                                                              py::reinterpret_borrow<py::dict>(progress_kwargs));
    }
    // Set last: if building the rich display raises, the flag stays false and the next
    // construction runs the whole setup again.
    self.attr("_initialized") = true;
    return py::none();
}

py::object wrapper_start(Call &, py::handle self) {
    // Text mode has nothing to start, because its bar is built at the first draw. The `live` test
    // keeps a second `start` from adding another row to the rich display.
    if (!qv::truth(self.attr("use_tqdm")) && !qv::truth(self.attr("live"))) {
        py::object progress = self.attr("progress");
        progress.attr("start")();
        // This one blank row shows whichever task is active. Tasks added before `start` are not
        // drawn here; they appear with their next update. Errors from these calls reach the caller
        // and leave `live` false.
        self.attr("display_task_id") = progress.attr("add_task")("", py::arg("total") = 100, py::arg("visible") = true);
    }
    self.attr("live") = true;
    return py::none();
}

py::object wrapper_stop(Call &call, py::handle self) {
    logging_failures(call, "Error stopping progress: ", [&] {
        if (!qv::truth(self.attr("use_tqdm"))) {
            self.attr("progress").attr("stop")();
        } else {
            py::object bar = self.attr("tqdm_instance");
            if (!bar.is_none()) {
                bar.attr("close")();
                // Forgetting the closed bar makes the first draw after a restart build a new one.
                self.attr("tqdm_instance") = py::none();
            }
        }
    });
    // Outside the guarded work, so drawing ends even if the back end failed to stop. Updates after
    // this still change the records but draw nothing.
    self.attr("live") = false;
    return py::none();
}

/// Runs at every draw of the text bar.
py::object wrapper_recreate_tqdm_if_needed(Call &call, py::handle self, py::handle task_state) {
    py::dict record = py::reinterpret_borrow<py::dict>(task_state);
    py::object bar = qv::get_attr(self, QV_NAME("tqdm_instance"));

    // The cheap tests come first. When there is no bar or its total differs, the rebuild is
    // already settled and the description is not cleaned here, which leaves `description` a null
    // handle for the test further down.
    bool rebuild = bar.is_none() || qv::compare(qv::get_attr(bar, QV_NAME("total")), record["total"], Py_NE);
    py::object description;
    if (!rebuild) {
        description = qv::call_method(self, QV_NAME("_clean_rich_markup"), record["description"]);
        // Cleaned texts are compared, so descriptions that differ only in markup removed by the
        // cleaning share one bar.
        rebuild = qv::compare(qv::get_attr(self, QV_NAME("_tqdm_description")), description, Py_NE);
    }
    if (!rebuild) return py::none();

    // The old bar is closed before its successor takes the same position 0. With `leave` set, tqdm
    // keeps the closed bar's last line on the terminal.
    if (!bar.is_none()) bar.attr("close")();
    py::object total = record["total"];
    // Tests for a null handle, not for None: it is null when the first test alone decided on the
    // rebuild.
    if (!description) description = self.attr("_clean_rich_markup")(record["description"]);
    // The record gains this key only when `update` is given `unit`; `add_task` files its extra
    // keywords under `fields`. The unit takes no part in the rebuild test, so a new one shows when
    // the total or description next changes.
    py::object unit = record.contains("unit") ? py::object(record["unit"]) : py::object(py::str(""));
    self.attr("tqdm_instance") = call.global("tqdm")(py::arg("total") = total, py::arg("desc") = description,
                                                     py::arg("unit") = unit, py::arg("position") = 0,
                                                     py::arg("leave") = true);
    self.attr("_tqdm_description") = description;
    return py::none();
}

/// Runs at every draw.
py::object wrapper_format_description(Call &call, py::handle self, py::handle task_state) {
    py::object description = py::reinterpret_borrow<py::dict>(task_state)["description"];
    if (qv::truth(qv::get_attr(self, QV_NAME("use_tqdm"))))
        return qv::call_method(self, QV_NAME("_clean_rich_markup"), description);
    // The format sees a task with one attribute, its description.
    py::object task = qv::call_kw(call.global(QV_NAME("SimpleNamespace")), QV_KEYWORDS("description"), description);
    // The description goes in as a value, so braces inside it are not read as format fields. With
    // the default format, "Load {x}" becomes "[bold]Load {x}".
    py::object format = qv::get_item(qv::get_attr(self, QV_NAME("rich_formats")), QV_NAME("description"));
    return qv::call_method_kw(format, QV_NAME("format"), QV_KEYWORDS("task"), task);
}

py::object wrapper_clean_rich_markup(Call &, py::handle text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::str("");
    return support::clean_markup(text, support::BracketRule::across_lines);
}

// ---------------------------------------------------------------------------
// ProgressWrapper: tasks and the update road

py::object wrapper_add_task(Call &, py::handle self, py::handle description, py::handle total, py::handle kwargs) {
    py::dict given = py::reinterpret_borrow<py::dict>(kwargs);
    py::dict tasks_state = self.attr("tasks_state");

    // The count of held tasks, moved past identifiers still held: after a task
    // other than the last is removed, the count names a task that lives on.
    Py_ssize_t number = qv::length(tasks_state);
    // With "0", "1" and "2" held and "0" removed, the count is 2; "2" is taken, so the new task
    // becomes "3". If "2" had been removed instead, the count would give "2" again, so a removed
    // identifier may later name another task.
    py::str task_id(std::to_string(number));
    while (tasks_state.contains(task_id)) task_id = py::str(std::to_string(++number));

    // The order matters: new names join the known ones, each known name is seeded with None, then
    // the given values overwrite. With `loss` already known, adding a task with lr=0.1 gives it
    // loss None and lr 0.1.
    py::object known_fields = self.attr("known_fields");
    for (auto item : given) known_fields.attr("add")(item.first);
    py::dict fields;
    for (py::handle name : known_fields) fields[name] = py::none();
    for (auto item : given) fields[item.first] = item.second;

    py::dict task_state;
    task_state["description"] = description;
    task_state["total"] = total;
    task_state["completed"] = 0;
    task_state["fields"] = fields;
    task_state["percentage"] = 0;
    // The record must be stored before the draw below, which finds it by its identifier.
    tasks_state[task_id] = task_state;

    // Only a task added while none is active takes the line; others wait until they are updated.
    // In text mode `display_task_id` is None, so adding a task never draws and the bar first
    // appears at an update.
    if (self.attr("active_task_id").is_none()) {
        self.attr("active_task_id") = task_id;
        if (!self.attr("display_task_id").is_none()) self.attr("_update_display")(task_id);
    }
    return task_id;
}

py::object wrapper_update(Call &, py::handle self, py::handle task_id, py::handle advance, py::handle kwargs) {
    py::dict given = py::reinterpret_borrow<py::dict>(kwargs);
    py::dict tasks_state = qv::get_attr(self, QV_NAME("tasks_state"));
    // An unknown or removed identifier is ignored without an error and leaves the active task as
    // it was.
    if (!tasks_state.contains(task_id)) return py::none();
    py::object task_state = tasks_state[task_id];

    // Applied before the keywords, so a `completed` passed in the same call replaces the advanced
    // value.
    if (!advance.is_none()) {
        py::object candidate = py::object(task_state["completed"]) + py::reinterpret_borrow<py::object>(advance);
        task_state["completed"] = capped(candidate, task_state["total"]);
    }
    // Keywords take effect in the order passed, and `completed` is capped by the total held at
    // that moment. From a total of 100, total=200 then completed=150 stores 150, while the reverse
    // order stores 100.
    for (auto item : given) {
        // Compared as text, not converted: a keyword may be any text, lone surrogates included.
        auto is = [&item](const char *name) { return PyUnicode_CompareWithASCIIString(item.first.ptr(), name) == 0; };
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (is("completed")) {
            task_state["completed"] = capped(value, task_state["total"]);
        } else if (is("description") || is("total") || is("unit")) {
            task_state[item.first] = value;
        } else {
            py::object known_fields = qv::get_attr(self, QV_NAME("known_fields"));
            if (!known_fields.contains(item.first)) {
                qv::call_method(known_fields, QV_NAME("add"), item.first);
                // A field first met here is given to every held task, so all
                // of them draw with the same keywords.
                for (const auto &held : qv::items_snapshot(tasks_state)) {
                    py::object held_fields = held.second[py::str("fields")];
                    if (!held_fields.contains(item.first)) held_fields[item.first] = py::none();
                }
            }
            // Comes after the spread, so it replaces the None this task has just received. With
            // "0" and "1" held, a first lr=0.1 for "1" leaves lr None in "0" and 0.1 in "1".
            task_state["fields"][item.first] = value;
        }
    }

    py::object total = task_state["total"];
    // Worked out once all keywords are in. A total of zero or None gives 0 and avoids the
    // division; 3 of 8 gives 0.375, stored as 37.5. The draw sends `completed` and `total`, so
    // this value serves readers of the record.
    if (qv::truth(total)) {
        py::object ratio = qv::steal(PyNumber_TrueDivide(py::object(task_state["completed"]).ptr(), total.ptr()));
        task_state["percentage"] = ratio * py::int_(100);
    } else {
        task_state["percentage"] = 0;
    }
    // The task updated last takes over the line, and this is recorded even while the display is
    // not live.
    qv::set_attr(self, QV_NAME("active_task_id"), task_id);
    qv::call_method(self, QV_NAME("_update_display"), task_id);
    return py::none();
}

py::object wrapper_update_display(Call &call, py::handle self, py::handle task_id) {
    // Before `start` and after `stop` the records move on without drawing.
    if (!qv::truth(qv::get_attr(self, QV_NAME("live")))) return py::none();
    py::dict tasks_state = qv::get_attr(self, QV_NAME("tasks_state"));
    if (!tasks_state.contains(task_id)) return py::none();
    py::object task_state = tasks_state[task_id];

    logging_failures(call, "Error updating progress: ", [&] {
        if (qv::truth(qv::get_attr(self, QV_NAME("use_tqdm")))) {
            qv::call_method(self, QV_NAME("_recreate_tqdm_if_needed"), task_state);
            // Fetched only after the call above, which may have closed the earlier bar and stored
            // a new one.
            py::object bar = qv::get_attr(self, QV_NAME("tqdm_instance"));
            // Assigned directly because `completed` is an absolute value that may also go down,
            // whereas tqdm's own `update` takes an increment.
            qv::set_attr(bar, QV_NAME("n"), task_state["completed"]);
            qv::set_attr(bar, QV_NAME("total"), task_state["total"]);
            qv::call_method(bar, QV_NAME("set_description"),
                            qv::call_method(self, QV_NAME("_format_description"), task_state));
            py::dict postfix;
            // None marks a field this task has no value for, often one that another task
            // introduced. With loss None and lr 0.1, only lr is shown.
            for (const auto &[name, value] : qv::items_snapshot(task_state["fields"]))
                if (!value.is_none()) postfix[name] = value;
            if (qv::length(postfix) > 0)
                support::call_with(qv::get_attr(bar, QV_NAME("set_postfix")), py::tuple(), postfix);
            qv::call_method(bar, QV_NAME("refresh"));
        } else {
            py::object progress = qv::get_attr(self, QV_NAME("progress"));
            py::object update = qv::get_attr(progress, QV_NAME("update"));
            py::dict keywords;
            keywords["completed"] = task_state["completed"];
            keywords["total"] = task_state["total"];
            // Written for the display's console; the task's record keeps the description as given.
            keywords["description"] =
                qv::writable_line(qv::call_method(self, QV_NAME("_format_description"), task_state),
                                  qv::output_of(progress));
            // Rich keeps a row's earlier extra fields unless an update names them again. As all
            // tasks share one row, a record needs an entry even for fields it has no value for, or
            // another task's value could stay on the line.
            support::merge_keywords(keywords, task_state["fields"], update);
            // The target is rich's row identifier from `start`; `task_id` only selects the record.
            support::call_with(update, py::make_tuple(qv::get_attr(self, QV_NAME("display_task_id"))), keywords);
        }
    });
    return py::none();
}

py::object wrapper_get_task_progress(Call &, py::handle self, py::handle task_id) {
    py::dict tasks_state = qv::get_attr(self, QV_NAME("tasks_state"));
    // Gives None for an unknown identifier. Otherwise the caller gets the held record itself, not
    // a copy, so later updates show in it and changes made to it reach the next draw.
    return qv::call_method(tasks_state, QV_NAME("get"), task_id);
}

py::object wrapper_remove_task(Call &, py::handle self, py::handle task_id) {
    py::dict tasks_state = self.attr("tasks_state");
    if (!tasks_state.contains(task_id)) return py::none();

    // True when the removed task is the active one. Clearing `active_task_id` here is what lets
    // the code below pick a successor; removing any other task leaves the line alone.
    if (!qv::compare(self.attr("active_task_id"), task_id, Py_NE)) {
        self.attr("active_task_id") = py::none();
        py::object display_task_id = self.attr("display_task_id");
        // Blanks the rich row back to the state `start` gave it, in case no task is left to draw.
        // It depends on the row existing, not on `live`, so it also runs after `stop`.
        if (!qv::truth(self.attr("use_tqdm")) && !display_task_id.is_none())
            self.attr("progress").attr("update")(display_task_id, py::arg("completed") = 0, py::arg("total") = 100,
                                                 py::arg("description") = "");
    }
    // The record goes before the successor is chosen, so the removed task cannot be picked again.
    qv::check(PyDict_DelItem(tasks_state.ptr(), task_id.ptr()));

    if (qv::length(tasks_state) > 0 && self.attr("active_task_id").is_none()) {
        py::object last;
        // A dict iterates in insertion order, so this ends on the task added last. With "0", "1"
        // and "2" held and the active "2" removed, "1" takes over. If none is left, the active
        // identifier stays None and the next `add_task` claims it.
        for (auto item : tasks_state) last = py::reinterpret_borrow<py::object>(item.first);
        self.attr("active_task_id") = last;
        self.attr("_update_display")(last);
    }
    return py::none();
}

py::object wrapper_ensure_all_fields_present(Call &, py::handle self, py::handle task_state) {
    py::object fields = py::reinterpret_borrow<py::dict>(task_state)["fields"];
    // Fills gaps in the record in place; values already there, None included, are kept.
    for (py::handle name : self.attr("known_fields"))
        if (!fields.contains(name)) fields[name] = py::none();
    return py::none();
}

}  // namespace

QV_MODULE(progress) {
    m.doc("The process-wide progress display.\n"
          "\n"
          "ProgressWrapper is one display per process that keeps any number of tasks,\n"
          "each a plain record under a text identifier, and draws one line: the active\n"
          "task's values, in a rich progress display, or in one tqdm text bar when\n"
          "USE_TQDM asks for it. Drawing never fails its caller: a back end's failure is\n"
          "logged and the work goes on. CustomLossColumn draws a task's current loss.");
    // The functions above look up `logging`, `SimpleNamespace` and `tqdm` by name among the
    // module's globals, and the class below needs `TextColumn`, so these imports must stay
    // although nothing here calls them directly.
    m.import("logging");
    m.import("os");
    m.from("types", {"SimpleNamespace"});
    m.from("typing", {"Any", "Dict", "Optional"});
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    // The names in these signatures are also call targets: the functions above reach
    // `_update_display`, `_format_description` and the other helpers through `self` by text.
    // Renaming one here means changing those strings too, and a subclass that overrides one
    // changes what is drawn.
    m.class_("ProgressWrapper")
        .attr("_instance", py::none())
        .static_method("__new__(cls, *args, **kwargs)", support::singleton_new)
        .method("__init__(self, *progress_args, console=None, **progress_kwargs)", wrapper_init)
        .method("start(self) -> None", wrapper_start)
        .method("stop(self) -> None", wrapper_stop)
        .method("_recreate_tqdm_if_needed(self, task_state: Dict[str, Any]) -> None", wrapper_recreate_tqdm_if_needed)
        .method("_format_description(self, task_state: Dict[str, Any]) -> str", wrapper_format_description)
        .static_method("_clean_rich_markup(text: str) -> str", wrapper_clean_rich_markup)
        .method("add_task(self, description: str, total: Optional[int] = 100, **kwargs) -> str", wrapper_add_task)
        .method("update(self, task_id: str, advance: Optional[int] = None, **kwargs) -> None", wrapper_update)
        .method("get_task_progress(self, task_id: str) -> Optional[Dict[str, Any]]", wrapper_get_task_progress)
        .method("remove_task(self, task_id: str) -> None", wrapper_remove_task)
        .method("_update_display(self, task_id: str) -> None", wrapper_update_display)
        .method("_ensure_all_fields_present(self, task_state: Dict[str, Any]) -> None",
                wrapper_ensure_all_fields_present)
        .build();

    // The base class is read from the module's globals, so the rich import must come first. The
    // default text looks up the key `current_loss` among the task's fields, the name under which
    // callers pass the loss to `add_task` or `update`.
    m.class_("CustomLossColumn", py::make_tuple(m.global("TextColumn")))
        .method("__init__(self, text_format: str = \"[bold red]Loss: {task.fields[current_loss]}\")",
                support::loss_column_init)
        .method("render(self, task) -> str", support::loss_column_render)
        .build();
}
