// quelvar_sdk.fast.train.brennic: a recipe's preprocessing function and a
// dataset, opened in one call.
//
// The recipe directory holds the function's source in preprocessor/code.py and
// its name under "fn_name" in preprocessor/meta.json. The function is loaded
// through the source loader of quelvar_sdk.fast.inspect, so it sees only its
// imports and the built-in names; the dataset is opened by path with the
// Datasets library's general loader.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/recipe_files.hpp"

namespace {

namespace py = pybind11;
using qv::Call;

/// The standard modules the recipe reader works through: the module's own, not
/// names of its namespace.
struct BrennicState {
    py::object os = py::module_::import("os");
    py::object json = py::module_::import("json");
};

py::object get_data_loaders(Call &call, py::handle dataset_path, py::handle recipe_path) {
    auto [source_code, meta] = quelvar::recipe_files::read_preprocessor(call, recipe_path, call.state<BrennicState>().os,
                                                                           call.state<BrennicState>().json);
    py::object function_name = meta[py::str("fn_name")];

    py::object preprocess = call.global("load_code_from_string")(py::arg("source_code") = source_code,
                                                                  py::arg("function_name") = function_name);
    py::object dataset = call.global("load_dataset")(dataset_path);
    return py::make_tuple(preprocess, dataset);
}

}  // namespace

QV_MODULE(brennic) {
    m.doc("A recipe's preprocessing function and a dataset, opened in one call.\n"
          "\n"
          "get_data_loaders loads the function named in the recipe's\n"
          "preprocessor/meta.json from preprocessor/code.py, through the source loader of\n"
          "quelvar_sdk.fast.inspect, and opens the dataset by path with the Datasets\n"
          "library's general loader.");
    m.state<BrennicState>();
    m.from("quelvar_sdk.fast.inspect", {"load_code_from_string"});
    m.from("datasets", {"load_dataset"});

    m.def("get_data_loaders(dataset_path, recipe_path)", get_data_loaders,
          "Load a recipe's preprocessing function and open a dataset by path; returns (function, dataset).");
}
