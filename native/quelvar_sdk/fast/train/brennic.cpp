// quelvar_sdk.fast.train.brennic: a recipe's preprocessing function and a
// dataset, opened in one call.
//
// The recipe directory holds the function's source in preprocessor/code.py and
// its name under "fn_name" in preprocessor/meta.json. The function is loaded
// through the source loader of quelvar_sdk.fast.inspect, so it sees only its
// imports and the built-in names; the dataset is opened by path with the
// Datasets library's general loader.
#include "qv/binding.hpp"

namespace {

namespace py = pybind11;
using qv::Call;

// Opens `path` as text with the platform's default encoding and hands the file
// to `consume`; the file is closed as soon as `consume` returns or fails, as a
// `with` block would.
template <typename Consume>
py::object with_open_text(const Call &call, const py::object &path, Consume consume) {
    py::object file = call.global("open")(path, "r");
    py::object result;
    try {
        result = consume(file);
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

py::object get_data_loaders(Call &call) {
    py::object dataset_path = py::reinterpret_borrow<py::object>(call[0]);
    py::object recipe_path = py::reinterpret_borrow<py::object>(call[1]);

    // Both paths are formed before any file is opened.
    py::object join = call.global("os").attr("path").attr("join");
    py::object code_path = join(recipe_path, "preprocessor", "code.py");
    py::object meta_path = join(recipe_path, "preprocessor", "meta.json");

    py::object source_code = with_open_text(call, code_path, [](py::object &file) { return file.attr("read")(); });
    py::object json = call.global("json");
    py::object meta = with_open_text(call, meta_path, [&json](py::object &file) { return json.attr("load")(file); });
    py::object function_name = meta[py::str("fn_name")];

    py::object preprocess = call.global("load_code_from_string")(py::arg("source_code") = source_code,
                                                                  py::arg("function_name") = function_name);
    py::object dataset = call.global("load_dataset")(dataset_path);
    return py::make_tuple(preprocess, dataset);
}

}  // namespace

QV_MODULE(brennic) {
    m.import("json");
    m.import("os");
    m.from("quelvar_sdk.fast.inspect", {"load_code_from_string"});
    m.from("datasets", {"load_dataset"});

    m.def("get_data_loaders(dataset_path, recipe_path)", get_data_loaders,
          "Load a recipe's preprocessing function and open a dataset by path; returns (function, dataset).");
}
