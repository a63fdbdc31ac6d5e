// quelvar_sdk.fast.solwick: the per-task progress display.
//
// A process-wide display, separate from quelvar_sdk.fast.progress, that gives
// every task a drawing object of its own: a rich task of one shared rich
// display, or a tqdm text bar per task when USE_TQDM asks for it. It keeps no
// task records: a task's counts, description and fields live in its back-end
// object. Nothing here catches or logs an error.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "progress_support.hpp"

namespace {

namespace py = pybind11;
using qv::Call;
namespace support = quelvar::progress_support;

// ---------------------------------------------------------------------------
// ProgressWrapper: construction and lifecycle

py::object wrapper_init(Call &call, py::handle self, py::handle progress_args, py::handle console,
                        py::handle progress_kwargs) {
    if (qv::truth(self.attr("_initialized"))) return py::none();

    const bool use_tqdm = support::tqdm_mode_from_environment(call);
    self.attr("use_tqdm") = use_tqdm;
    self.attr("tasks") = py::dict();
    self.attr("live") = false;

    if (use_tqdm) {
        self.attr("progress") = py::none();
    } else {
        self.attr("progress") = support::make_rich_progress(call, py::reinterpret_borrow<py::tuple>(progress_args), console,
                                                              py::reinterpret_borrow<py::dict>(progress_kwargs));
    }
    self.attr("_initialized") = true;
    return py::none();
}

py::object wrapper_start(Call &, py::handle self) {
    if (!qv::truth(self.attr("use_tqdm")) && !qv::truth(self.attr("live"))) self.attr("progress").attr("start")();
    self.attr("live") = true;
    return py::none();
}

py::object wrapper_stop(Call &, py::handle self) {
    if (!qv::truth(self.attr("use_tqdm"))) {
        self.attr("progress").attr("stop")();
    } else {
        // A snapshot of the tasks: a bar's `close` may change the mapping.
        for (const auto &task : qv::items_snapshot(self.attr("tasks"))) {
            // A value whose `close` cannot even be looked up is passed over; an
            // interruption during the lookup is not a lookup failure and goes on.
            PyObject *found = nullptr;
            if (PyObject_GetOptionalAttrString(task.second.ptr(), "close", &found) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object close = py::reinterpret_steal<py::object>(found);
            if (close && !close.is_none()) close();
        }
    }
    self.attr("live") = false;
    return py::none();
}

// ---------------------------------------------------------------------------
// ProgressWrapper: tasks

/// A description as the rich display's console can write it: rich keeps a
/// line it failed to write and fails every later one.
py::object writable_description(py::handle progress, py::handle description) {
    return qv::writable_line(description, qv::output_of(progress));
}

// The bar class's own constructor. tqdm wraps it in a partial method that
// applies TQDM_* environment overrides, and that wrapper's code names only
// its own three variables; the names the filter needs are the wrapped one's.
py::object constructor_of(py::handle bar_class) {
    py::object constructor = bar_class.attr("__init__");
    for (;;) {
        py::object partial = py::getattr(constructor, "__partialmethod__", py::none());
        if (partial.is_none()) partial = py::getattr(constructor, "_partialmethod", py::none());
        if (!partial.is_none()) {
            constructor = partial.attr("func");
            continue;
        }
        py::object wrapped = py::getattr(constructor, "__wrapped__", py::none());
        if (wrapped.is_none()) return constructor;
        constructor = wrapped;
    }
}

py::object wrapper_add_task(Call &call, py::handle self, py::handle description, py::handle total,
                            py::handle kwargs) {
    py::dict given = py::reinterpret_borrow<py::dict>(kwargs);
    py::dict tasks = self.attr("tasks");

    if (!qv::truth(self.attr("use_tqdm"))) {
        py::object progress = self.attr("progress");
        py::object add = progress.attr("add_task");
        py::dict keywords;
        keywords["total"] = total;
        support::merge_keywords(keywords, given, add);
        py::object rich_task_id =
            support::call_with(add, py::make_tuple(writable_description(progress, description)), keywords);
        py::str task_id(rich_task_id);
        tasks[task_id] = rich_task_id;
        return task_id;
    }

    py::object tqdm = call.global("tqdm");
    py::dict keywords;
    keywords["total"] = total;
    keywords["desc"] = self.attr("_clean_rich_markup")(description);
    for (auto item : given) {
        // Read afresh for every keyword: the constructor's parameter and local names.
        py::object accepted = constructor_of(tqdm).attr("__code__").attr("co_varnames");
        if (!accepted.contains(item.first)) continue;
        if (keywords.contains(item.first))
            qv::raise_multiple_values(support::callable_text(tqdm), item.first);
        keywords[item.first] = item.second;
    }
    py::object bar = support::call_with(tqdm, py::tuple(), keywords);

    // The count of held tasks, moved past identifiers still held: after a task
    // other than the last is removed, the count names a bar that lives on.
    Py_ssize_t number = qv::length(tasks);
    py::str task_id(std::to_string(number));
    while (tasks.contains(task_id)) task_id = py::str(std::to_string(++number));
    tasks[task_id] = bar;
    return task_id;
}

/// Runs at every step of a task.
py::object wrapper_update(Call &, py::handle self, py::handle task_id, py::handle advance, py::handle kwargs) {
    py::dict given = py::reinterpret_borrow<py::dict>(kwargs);
    py::dict tasks = qv::get_attr(self, QV_NAME("tasks"));
    if (!tasks.contains(task_id)) return py::none();
    py::object backend = tasks[task_id];

    if (!qv::truth(qv::get_attr(self, QV_NAME("use_tqdm")))) {
        py::object progress = qv::get_attr(self, QV_NAME("progress"));
        py::dict keywords;
        if (!advance.is_none()) keywords["advance"] = advance;
        for (auto item : given) keywords[item.first] = item.second;
        py::handle description_key = QV_NAME("description");
        if (given.contains(description_key))
            keywords[description_key] = writable_description(progress, given[description_key]);
        support::call_with(qv::get_attr(progress, QV_NAME("update")), py::make_tuple(backend), keywords);
        return py::none();
    }

    if (!advance.is_none()) qv::call_method(backend, QV_NAME("update"), advance);
    if (given.contains("completed")) {
        qv::set_attr(backend, QV_NAME("n"), given["completed"]);
        qv::call_method(backend, QV_NAME("refresh"));
    }
    if (given.contains("description"))
        qv::call_method(backend, QV_NAME("set_description"),
                        qv::call_method(self, QV_NAME("_clean_rich_markup"), given["description"]));
    if (given.contains("current_loss"))
        qv::call_method_kw(backend, QV_NAME("set_postfix"), QV_KEYWORDS("loss"), given["current_loss"]);
    return py::none();
}

py::object wrapper_get_task_progress(Call &, py::handle self, py::handle task_id) {
    py::dict tasks = self.attr("tasks");
    if (!tasks.contains(task_id)) return py::none();
    py::object backend = tasks[task_id];
    py::dict record;

    if (qv::truth(self.attr("use_tqdm"))) {
        py::object completed = backend.attr("n");
        py::object total = backend.attr("total");
        record["completed"] = completed;
        record["total"] = total;
        if (qv::truth(total)) {
            py::object ratio = qv::steal(PyNumber_TrueDivide(completed.ptr(), total.ptr()));
            record["percentage"] = ratio * py::int_(100);
        } else {
            record["percentage"] = 0;
        }
        return record;
    }

    // rich's task list is positional and shifts when a task is removed, so the
    // task is found by its identifier rather than indexed by it.
    py::object rich_task;
    for (py::handle task : self.attr("progress").attr("tasks"))
        if (qv::equal(task.attr("id"), backend)) {
            rich_task = py::reinterpret_borrow<py::object>(task);
            break;
        }
    if (!rich_task) qv::raise(PyExc_KeyError, py::repr(backend));
    record["completed"] = rich_task.attr("completed");
    record["total"] = rich_task.attr("total");
    record["percentage"] = rich_task.attr("percentage");
    return record;
}

py::object wrapper_remove_task(Call &, py::handle self, py::handle task_id) {
    py::dict tasks = self.attr("tasks");
    if (!tasks.contains(task_id)) return py::none();
    // The entry leaves the map before the back end hears of it.
    py::object backend = tasks.attr("pop")(task_id);
    if (qv::truth(self.attr("use_tqdm"))) {
        backend.attr("close")();
    } else {
        self.attr("progress").attr("remove_task")(backend);
    }
    return py::none();
}

py::object wrapper_clean_rich_markup(Call &, py::handle text) {
    return support::clean_markup(text, support::BracketRule::within_lines);
}

}  // namespace

QV_MODULE(solwick) {
    m.doc("The per-task progress display.\n"
          "\n"
          "ProgressWrapper is a process-wide display, separate from\n"
          "quelvar_sdk.fast.progress, that gives every task a drawing object of its own: a\n"
          "task of one shared rich display, or a tqdm text bar per task when USE_TQDM\n"
          "asks for it. It keeps no task records of its own and catches no error.\n"
          "CustomLossColumn draws a task's current loss.");
    m.import("os");
    m.import("re");
    m.from("typing", {"Any", "Dict", "Optional"});
    m.from("rich.console", {"Console"});
    m.from("rich.progress", {"Progress", "TextColumn"});
    m.from("tqdm", {"tqdm"});

    m.class_("ProgressWrapper")
        .attr("_instance", py::none())
        .static_method("__new__(cls, *args, **kwargs)", support::singleton_new)
        .method("__init__(self, *progress_args, console=None, **progress_kwargs)", wrapper_init)
        .method("start(self) -> None", wrapper_start, "Start the progress tracking.")
        .method("stop(self) -> None", wrapper_stop, "Stop the progress tracking.")
        .method("add_task(self, description: str, total: Optional[float] = 100.0, **kwargs) -> str", wrapper_add_task,
                "Add a new task to the progress tracker.")
        .method("update(self, task_id: str, advance: Optional[float] = None, **kwargs) -> None", wrapper_update,
                "Update the progress for a given task.")
        .method("get_task_progress(self, task_id: str) -> Optional[Dict[str, Any]]", wrapper_get_task_progress,
                "Get the current progress of a task.")
        .method("remove_task(self, task_id: str) -> None", wrapper_remove_task,
                "Remove a task from the progress tracker.")
        .static_method("_clean_rich_markup(text: str) -> str", wrapper_clean_rich_markup,
                       "Remove Rich formatting tags and color codes from text.")
        .build();

    m.class_("CustomLossColumn", py::make_tuple(m.global("TextColumn")))
        .method("__init__(self, text_format: str = \"[bold red]Loss: {task.fields[current_loss]}\")",
                quelvar::progress_support::loss_column_init)
        .method("render(self, task) -> str", quelvar::progress_support::loss_column_render)
        .build();
}
