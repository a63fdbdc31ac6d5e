// Reading a whole text file through a module's own `open`, as a
// `with open(path) as file:` block would: the file is closed as soon as its
// reader returns or fails.
#pragma once

#include "qv/binding.hpp"

namespace quelvar::text_files {

namespace py = pybind11;

/// Opens `path` for reading as text through the module's `open`, in the
/// platform's default encoding or in `encoding` when one is given, and hands
/// the file to `consume`; the file is closed as soon as `consume` returns or fails.
template <typename Consume>
py::object with_open_text(const qv::Call &call, py::handle path, Consume consume, const char *encoding = nullptr) {
    py::object open = call.global("open");
    py::object file = encoding ? open(path, "r", py::arg("encoding") = encoding) : open(path, "r");
    py::object result;
    try {
        result = consume(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

/// The whole text of `path`, read as `with_open_text` opens it.
inline py::object read_text(const qv::Call &call, py::handle path, const char *encoding = nullptr) {
    return with_open_text(call, path, [](py::object &file) { return file.attr("read")(); }, encoding);
}

}  // namespace quelvar::text_files
