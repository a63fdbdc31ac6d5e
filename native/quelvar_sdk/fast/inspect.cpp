// quelvar_sdk.fast.inspect: source inspection of user functions.
//
// Loads a recipe's function back from source text and fingerprints code by its
// syntax tree.
#include "qv/binding.hpp"

namespace {

namespace py = pybind11;
using qv::Call;

// ---------------------------------------------------------------------------
// Loading a function from source text

py::object load_code_from_string(Call &call) {
    py::handle source_code = call[0];
    py::handle function_name = call[1];
    const std::string name = py::str(function_name).cast<std::string>();
    py::object ast = call.global("ast");

    py::object tree;
    try {
        tree = ast.attr("parse")(source_code);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_SyntaxError)) throw;
        qv::raise_with_context(PyExc_SyntaxError, "Failed to parse source code: " + qv::text_of(error.value()), error);
    }

    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    py::object function_def_type = ast.attr("FunctionDef");
    py::list body;
    py::object selected;
    for (py::handle statement : tree.attr("body")) {
        if (py::isinstance(statement, import_type) || py::isinstance(statement, import_from_type)) {
            body.append(statement);
        } else if (!selected && py::isinstance(statement, function_def_type) &&
                   py::object(statement.attr("name")).equal(py::reinterpret_borrow<py::object>(function_name))) {
            selected = py::reinterpret_borrow<py::object>(statement);
        }
    }
    if (!selected) qv::raise(PyExc_ValueError, "Function '" + name + "' not found in source code.");
    body.append(selected);

    py::object reduced = ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
    py::object builtins = call.global("builtins");
    py::object code;
    try {
        code = builtins.attr("compile")(reduced, py::arg("filename") = "<ast>", py::arg("mode") = "exec");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_SyntaxError)) throw;
        qv::raise_with_context(PyExc_SyntaxError,
                               "Failed to compile function '" + name + "': " + qv::text_of(error.value()), error);
    }

    // A copy: the loaded function's globals must never be the interpreter's own builtins.
    py::dict namespace_ = py::reinterpret_steal<py::dict>(PyDict_Copy(py::object(builtins.attr("__dict__")).ptr()));
    if (!namespace_) throw py::error_already_set();
    try {
        builtins.attr("exec")(code, namespace_);
    } catch (py::error_already_set &error) {
        if (!qv::is_ordinary(error)) throw;
        qv::raise_with_context(PyExc_RuntimeError,
                               "Error executing function '" + name + "': " + qv::text_of(error.value()), error);
    }

    py::object loaded = namespace_.contains(function_name) ? py::object(namespace_[function_name]) : py::object(py::none());
    if (!py::bool_(loaded)) qv::raise(PyExc_ValueError, "Function '" + name + "' was not successfully loaded.");
    return loaded;
}

// ---------------------------------------------------------------------------
// Code fingerprint

py::object hash_code_by_ast(Call &call) {
    py::object ast = call.global("ast");
    py::object tree = ast.attr("parse")(call[0]);
    py::object dump = ast.attr("dump")(tree, py::arg("include_attributes") = false);
    py::object digest = call.global("hashlib").attr("sha256")(dump.attr("encode")("utf-8"));
    return digest.attr("hexdigest")();
}

}  // namespace

QV_MODULE(inspect) {
    m.import("ast");
    m.import("builtins");
    m.import("hashlib");
    m.import("black");
    m.from("typing", {"Any"});
    m.from("quelvar_sdk.dto.preprocessor", {"Package"});

    m.def("load_code_from_string(source_code: str, function_name: str) -> Any", load_code_from_string,
          "Load a function from a string of source code.");
    m.def("hash_code_by_ast(source_code: str) -> str", hash_code_by_ast,
          "Returns a SHA256 hash of the AST (structure only) of the given source_code.");
}
