// A recipe directory's preprocessor, as the data loaders read it: the source
// of preprocessor/code.py and the parsed preprocessor/meta.json, which names
// the function to take from that source.
#pragma once

#include "qv/binding.hpp"
#include "quelvar_sdk/fast/text_files.hpp"

namespace quelvar::recipe_files {

namespace py = pybind11;

/// What a recipe's preprocessor folder holds.
struct Preprocessor {
    py::object source_code;  ///< the text of preprocessor/code.py
    py::object meta;         ///< preprocessor/meta.json, parsed by the module's `json`
};

/// Reads the preprocessor of the recipe at `recipe_path` through the given
/// `os` and `json` modules and the calling module's `open`; both paths are
/// formed before any file is opened.
inline Preprocessor read_preprocessor(const qv::Call &call, py::handle recipe_path, py::handle os, py::handle json) {
    py::object join = os.attr("path").attr("join");
    py::object code_path = join(recipe_path, "preprocessor", "code.py");
    py::object meta_path = join(recipe_path, "preprocessor", "meta.json");
    py::object source_code = text_files::read_text(call, code_path);
    py::object meta = text_files::with_open_text(
        call, meta_path, [&json](const py::object &file) { return qv::call_method(json, QV_NAME("load"), file); });
    return {source_code, meta};
}

}  // namespace quelvar::recipe_files
