// Console lines that carry outside text.
#include "qv/console.hpp"

namespace qv {

namespace {

/// The text attribute `name` of `stream`, or a null object when it has none
/// (or reading it failed with an ordinary error).
py::object text_attribute(py::handle stream, PyObject *name) {
    return try_except(
        [&]() -> py::object {
            py::object value = get_attr(stream, name);
            return PyUnicode_Check(value.ptr()) ? value : py::object();
        },
        [](py::error_already_set &) { return py::object(); });
}

}  // namespace

py::object writable_line(py::handle line) {
    py::object unchanged = py::reinterpret_borrow<py::object>(line);
    if (!PyUnicode_Check(line.ptr()) || PyUnicode_IS_ASCII(line.ptr())) return unchanged;
    // Held strongly: reading its attributes may run code that replaces it.
    py::object stream = py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
    if (!stream || stream.is_none()) return unchanged;
    py::object encoding = text_attribute(stream, QV_NAME("encoding"));
    if (!encoding) return unchanged;
    py::object errors = text_attribute(stream, QV_NAME("errors"));
    const char *encoding_name = PyUnicode_AsUTF8(encoding.ptr());
    const char *errors_name = errors ? PyUnicode_AsUTF8(errors.ptr()) : "strict";
    if (!encoding_name || !errors_name) throw py::error_already_set();
    return try_except(
        [&]() -> py::object {
            steal(PyUnicode_AsEncodedString(line.ptr(), encoding_name, errors_name));
            return unchanged;
        },
        [&](py::error_already_set &error) -> py::object {
            // An encoding or handler the codec registry does not know is left
            // for the stream itself to report.
            if (!error.matches(PyExc_UnicodeEncodeError)) return unchanged;
            py::object bytes = steal(PyUnicode_AsEncodedString(line.ptr(), encoding_name, "replace"));
            return steal(PyUnicode_FromEncodedObject(bytes.ptr(), encoding_name, "replace"));
        });
}

void print_outside_line(const Call &call, py::handle line) { print_line(call, writable_line(line)); }

}  // namespace qv
