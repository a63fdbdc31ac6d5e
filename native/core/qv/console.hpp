// Console lines that carry outside text (a client's model name, an error
// message, a file name): printed so that the text can never make the line fail.
#pragma once

#include "qv/binding.hpp"

namespace qv {

/// `line` as the standard output can write it: unchanged when its stream's
/// encoding and error handler take it (always for ASCII text), otherwise with
/// every character they cannot take replaced ("?"), as `errors="replace"`
/// writes it. A stream without a usable encoding leaves the line unchanged.
py::object writable_line(py::handle line);

/// `print(line)` through the module's own `print` global for a line that
/// carries outside text, written with replacement where the standard output
/// cannot encode it. rich keeps a line it failed to write in its buffer and
/// fails again on every later line, so a line that cannot be encoded is never
/// handed to it.
void print_outside_line(const Call &call, py::handle line);

}  // namespace qv
