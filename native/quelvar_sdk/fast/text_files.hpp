// Reading a text file through a module's own `open`, as a
// `with open(path) as file:` block would.
#pragma once

#include "qv/binding.hpp"

namespace quelvar::text_files {

namespace py = pybind11;

/// What `consume(file)` returns inside `with open(path) as file:`, the file
/// opened for reading through the module's `open` in the platform's default
/// encoding or in `encoding` when one is given.
template <typename Consume>
py::object with_open_text(const qv::Call &call, py::handle path, Consume &&consume, const char *encoding = nullptr) {
    py::object open = call.global("open");
    py::object file = encoding ? open(path, "r", py::arg("encoding") = encoding) : open(path, "r");
    py::object result;
    qv::with(file, [&](const py::object &opened) { result = consume(opened); });
    return result;
}

/// The whole text of `path`, read as `with_open_text` opens it.
inline py::object read_text(const qv::Call &call, py::handle path, const char *encoding = nullptr) {
    return with_open_text(call, path, [](const py::object &file) { return qv::call_method(file, QV_NAME("read")); },
                          encoding);
}

}  // namespace quelvar::text_files
