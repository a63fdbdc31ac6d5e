// What the two progress displays (quelvar_sdk.fast.progress and
// quelvar_sdk.fast.solwick) share: the choice of back end, the markup cleaning
// for the text bar, keyword merging with the interpreter's duplicate rule, the
// one-instance construction and the rich display, and the loss column's bodies.
#pragma once

#include "qv/binding.hpp"
#include "qv/console.hpp"
#include "rich_markup.hpp"

#include <string>
#include <string_view>

namespace quelvar::progress_support {

namespace py = pybind11;

/// The format placeholder of the loss column, which the text bar never shows.
constexpr std::string_view loss_placeholder = "{task.fields[current_loss]}";
/// Further task placeholders a description format may hold.
constexpr std::string_view task_placeholders[] = {"{task.description}", "{task.percentage}", "{task.completed}",
                                                   "{task.total}"};
/// The loss column's default format.
constexpr const char *default_loss_format = "[bold red]Loss: {task.fields[current_loss]}";


/// `USE_TQDM`, lower-cased and untrimmed, selects the text bar for "1", "true" and "yes".
inline bool tqdm_mode_from_environment(const qv::Call &call) {
    py::object lowered = call.global("os").attr("environ").attr("get")("USE_TQDM", "0").attr("lower")();
    for (const char *word : {"1", "true", "yes"})
        if (qv::equal(lowered, py::str(word))) return true;
    return false;
}

enum class BracketRule : unsigned char {
    across_lines,  ///< a span runs to the first "]" after its "[", line feeds included
    within_lines,  ///< a span must close on the line it opens
};

/// The text without the loss placeholder, bracketed markup spans and task
/// placeholders, with white space stripped from both ends as `str.strip` does.
inline py::object clean_markup(py::handle text, BracketRule rule) {
    // Lone surrogates pass through unchanged; they can hold no bracket.
    std::string cleaned = rich_markup::remove_all(qv::utf8_keeping_surrogates(text), loss_placeholder);
    cleaned = rule == BracketRule::across_lines ? rich_markup::remove_bracket_spans(cleaned)
                                                : rich_markup::remove_bracket_spans_within_lines(cleaned);
    for (std::string_view placeholder : task_placeholders) cleaned = rich_markup::remove_all(cleaned, placeholder);
    return qv::text_keeping_surrogates(cleaned).attr("strip")();
}

/// How the interpreter names a callable in its argument errors: "module.qualname()".
/// Python text throughout: a caller's callable may carry any name, lone surrogates included.
inline py::object callable_text(py::handle callable) {
    py::object qualname = py::getattr(callable, "__qualname__", py::none());
    if (qualname.is_none()) return py::str(callable);
    py::object module = py::getattr(callable, "__module__", py::none());
    if (py::isinstance<py::str>(module) && !qv::equal(module, py::str("builtins")))
        return qv::join({module, py::str("."), py::str(qualname), py::str("()")});
    return qv::join({py::str(qualname), py::str("()")});
}

/// Adds `extra` to `keywords` for a call of `callable`; a name given twice fails
/// as `callable(name=..., **extra)` fails in the interpreter.
inline void merge_keywords(py::dict &keywords, py::handle extra, py::handle callable) {
    // A snapshot: hashing a caller's key may run code that changes `extra`.
    for (const auto &[name, value] : qv::items_snapshot(extra)) {
        if (keywords.contains(name))
            qv::raise_multiple_values(callable_text(callable), name);
        keywords[name] = value;
    }
}

/// The items of a "columns" keyword followed by the positional columns.
inline py::tuple columns_first(py::handle columns, const py::tuple &positional) {
    return py::reinterpret_borrow<py::tuple>(
        qv::steal(PySequence_Concat(py::tuple(py::reinterpret_borrow<py::object>(columns)).ptr(), positional.ptr())));
}

/// `callable(*arguments, **keywords)`.
inline py::object call_with(py::handle callable, py::tuple arguments, const py::dict &keywords) {
    return qv::steal(PyObject_Call(callable.ptr(), arguments.ptr(), keywords.ptr()));
}

// ---------------------------------------------------------------------------
// ProgressWrapper: the one instance and its rich display

/// `__new__(cls, *args, **kwargs)`: the class's one instance, made at the first
/// call and marked not yet initialised; every later call returns it.
inline py::object singleton_new(qv::Call &call, py::handle cls, py::handle /*args*/, py::handle /*kwargs*/) {
    if (cls.attr("_instance").is_none()) {
        py::object instance = call.global("object").attr("__new__")(cls);
        cls.attr("_instance") = instance;
        instance.attr("_initialized") = false;
    }
    return cls.attr("_instance");
}

/// The rich display: `Progress(*columns, *progress_args, console=console or
/// Console(), **progress_kwargs)`, where the columns are popped from the
/// "columns" keyword and the remaining keywords merge with the interpreter's
/// duplicate rule.
inline py::object make_rich_progress(const qv::Call &call, const py::tuple &progress_args, py::handle console,
                                     const py::dict &progress_kwargs) {
    py::object columns = progress_kwargs.attr("pop")("columns", py::list());
    py::tuple arguments = progress_args;
    if (qv::truth(columns)) arguments = columns_first(columns, progress_args);
    py::dict keywords;
    keywords["console"] = qv::truth(console) ? py::reinterpret_borrow<py::object>(console) : call.global("Console")();
    merge_keywords(keywords, progress_kwargs, call.global("Progress"));
    return call_with(call.global("Progress"), arguments, keywords);
}

// ---------------------------------------------------------------------------
// CustomLossColumn: a rich text column that shows the task's "current_loss"
// field, and nothing while the task has none.

inline py::object loss_column_init(qv::Call &call, py::handle self, py::handle text_format) {
    call.global("TextColumn").attr("__init__")(self, text_format);
    return py::none();
}

/// Runs at every redraw of the display. A column never learns which console
/// draws it, so its line is written for the standard output, where a display
/// writes unless told otherwise; the task's field keeps the caller's text.
inline py::object loss_column_render(qv::Call &, py::handle self, py::handle task) {
    py::object fields = qv::get_attr(task, QV_NAME("fields"));
    py::handle key = QV_NAME("current_loss");
    if (!fields.contains(key) || fields[key].is_none()) return py::str("");
    return qv::writable_line(qv::call_method_kw(qv::get_attr(self, QV_NAME("text_format")), QV_NAME("format"),
                                                QV_KEYWORDS("task"), task));
}

}  // namespace quelvar::progress_support
