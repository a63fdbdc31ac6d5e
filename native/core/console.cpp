// Console lines that any output can take.
#include "qv/console.hpp"

namespace qv {

namespace {

/// `owner.name`, or a null object when reading it fails with an ordinary
/// error: a caller's stream or console may lack anything, or refuse it.
py::object attribute_or_null(py::handle owner, PyObject *name) {
    return try_except([&]() -> py::object { return get_attr(owner, name); },
                      [](py::error_already_set &) { return py::object(); });
}

/// The text attribute `name` of `stream` as UTF-8, or empty when it has none,
/// it is not text, or it has no UTF-8 form (a caller's stream may name anything).
std::string text_attribute(py::handle stream, PyObject *name) {
    py::object value = attribute_or_null(stream, name);
    if (!value || !PyUnicode_Check(value.ptr())) return {};
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

py::object escape_markup(py::handle text) {
    py::object markup = steal(PyImport_ImportModule("rich.markup"));
    return call(get_attr(markup, QV_NAME("escape")), steal(PyObject_Str(text.ptr())));
}

py::object writable_line(py::handle line, py::handle stream) {
    py::object unchanged = py::reinterpret_borrow<py::object>(line);
    if (!PyUnicode_Check(line.ptr()) || PyUnicode_IS_ASCII(line.ptr())) return unchanged;
    // Held strongly: reading its attributes may run code that replaces it.
    py::object output = py::reinterpret_borrow<py::object>(stream ? stream.ptr() : PySys_GetObject("stdout"));
    if (!output || output.is_none()) return unchanged;
    // A live rich display on a terminal puts a proxy without an encoding in
    // place of the standard streams and hands what is written to its console,
    // which writes to the proxied file: that file is the output, as rich's
    // consoles read it.
    if (py::object proxied = attribute_or_null(output, QV_NAME("rich_proxied_file"))) output = proxied;
    std::string encoding = text_attribute(output, QV_NAME("encoding"));
    if (encoding.empty()) return unchanged;
    std::string errors = text_attribute(output, QV_NAME("errors"));
    if (errors.empty()) errors = "strict";
    return try_except(
        [&]() -> py::object {
            steal(PyUnicode_AsEncodedString(line.ptr(), encoding.c_str(), errors.c_str()));
            return unchanged;
        },
        [&](py::error_already_set &error) -> py::object {
            // An encoding or handler the codec registry does not know is left
            // for the stream itself to report.
            if (!error.matches(PyExc_UnicodeEncodeError)) return unchanged;
            py::object bytes = steal(PyUnicode_AsEncodedString(line.ptr(), encoding.c_str(), "replace"));
            return steal(PyUnicode_FromEncodedObject(bytes.ptr(), encoding.c_str(), "replace"));
        });
}

py::object output_of(py::handle display) {
    if (py::object file = attribute_or_null(display, QV_NAME("file"))) return file;
    py::object console = attribute_or_null(display, QV_NAME("console"));
    return console ? attribute_or_null(console, QV_NAME("file")) : py::object();
}

void print_line(const Call &call, py::handle line) { qv::call(call.global(QV_NAME("print")), writable_line(line)); }

void print_line(const Module &module, py::handle line) { qv::call(module.global("print"), writable_line(line)); }

void console_print(py::handle console, py::handle line) {
    py::object output = output_of(console);
    call_method(console, QV_NAME("print"), writable_line(line, output));
}

py::object error_line(py::handle prefix, const py::error_already_set &error, Markup markup) {
    py::object text = markup == Markup::escaped ? escape_markup(error.value()) : steal(PyObject_Str(error.value().ptr()));
    return join({prefix, text});
}

void report_error(const Call &call, py::handle prefix, const py::error_already_set &error, Markup markup) {
    HandledScope handled(error);
    print_line(call, error_line(prefix, error, markup));
}

}  // namespace qv
