// Console lines: every line a module writes, through rich or the built-in
// print, is written so that the output can take it.
//
// Outside text (an error message, a path, a model, file or layer name, a rank
// a caller assigned) may hold markup brackets, lone surrogates (file names of
// non-UTF-8 bytes as Python decodes them) or letters an ASCII output cannot
// encode. rich keeps a line it failed to write in its buffer and fails again
// on every later line, so a line the output cannot encode is never handed to
// it: every character the output's encoding and error handler cannot take is
// replaced ("?"), as `errors="replace"` writes it. An ASCII line passes
// unchecked. Only what is written changes: a text the caller gave and can read
// back (a task's description, a name) stays as given.
#pragma once

#include "qv/binding.hpp"

namespace qv {

/// Outside text made safe to embed in a line that rich reads as markup:
/// `rich.markup.escape(str(text))`, so "[/x]" or "[a-z]" prints as written.
py::object escape_markup(py::handle text);

/// `line` as `stream` (the standard output when none is given) can write it:
/// unchanged when the stream's encoding and error handler take it (always for
/// ASCII text), otherwise with every character they cannot take replaced. The
/// proxy a live rich display puts in place of a standard stream stands for the
/// file behind it. A stream without a usable encoding leaves the line unchanged.
py::object writable_line(py::handle line, py::handle stream = py::handle());

/// The stream a rich console writes to (its `file`), or the one of a display
/// that has a console (a progress display's `console.file`); null, which
/// stands for the standard output, for an object that names neither.
py::object output_of(py::handle display);

/// `print(line)` through the module's own `print` global (the built-in one,
/// rich's, or what a caller put in its place), written for the standard output.
void print_line(const Call &call, py::handle line);

/// The same from a module body (a module run as the main program).
void print_line(const Module &module, py::handle line);

/// `console.print(line)`, written for the console's own output.
void console_print(py::handle console, py::handle line);

/// Whether an error's text is read as rich markup on its line.
enum class Markup : unsigned char {
    plain,    ///< the line is printed as it is
    escaped,  ///< the line is rich markup: the error's text is escaped
};

/// `prefix + str(error)` as Python text, which carries whatever the error's
/// text holds; escaped for a line that rich reads as markup. The prefix is
/// Python text too where it names outside things (already escaped, for markup).
py::object error_line(py::handle prefix, const py::error_already_set &error, Markup markup = Markup::plain);
inline py::object error_line(const char *prefix, const py::error_already_set &error, Markup markup = Markup::plain) {
    return error_line(py::str(prefix), error, markup);
}

/// Prints `error_line(prefix, error, markup)` as an `except` block would, with
/// `error` the exception being handled: an error of the print takes it as its
/// context.
void report_error(const Call &call, py::handle prefix, const py::error_already_set &error,
                  Markup markup = Markup::plain);
inline void report_error(const Call &call, const char *prefix, const py::error_already_set &error,
                         Markup markup = Markup::plain) {
    report_error(call, py::str(prefix), error, markup);
}

}  // namespace qv
