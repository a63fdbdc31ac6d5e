// quelvar_sdk.fast.train.layer_scorer.magnitude: the parameter-magnitude scorer.
//
// Rates layers by the size of their parameters rather than by their response
// to data: per layer, the Euclidean norm of all parameter values taken as one
// vector and their mean absolute value. It answers the calling pattern of the
// other scorers, so its hook operations do nothing and its data pass only walks
// the loader to drive a progress line.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/analyser_calls.hpp"

namespace {

namespace py = pybind11;
namespace an = quelvar::analyser;
using qv::Call;

// The argument rule for the two arguments that are tested after `eps` is
// converted.
void require_exact_type(py::handle value, PyTypeObject *type, const char *name) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object init(Call &call) {
    py::handle self = call[0];
    require_exact_type(call[2], &PyList_Type, "selected_layers");
    require_exact_type(call[3], &PyLong_Type, "batch_size");
    an::set_attr(self, QUELVAR_INTERNED("model"), call[1]);
    an::set_attr(self, QUELVAR_INTERNED("selected_layers"), call[2]);
    an::set_attr(self, QUELVAR_INTERNED("batch_size"), call[3]);
    an::set_attr(self, QUELVAR_INTERNED("eps"), call[4]);
    an::set_attr(self, QUELVAR_INTERNED("param_stats"), py::dict());
    return py::none();
}

py::object do_nothing(Call &) { return py::none(); }

py::object process_data(Call &call) {
    py::handle brennic = call[1], num_samples = call[2];
    const long long budget = an::budget_of(num_samples);
    an::with(an::make_progress(call), [&](py::object progress) {
        py::object task =
            an::add_task(progress, "[cyan]Processing (param-based, no actual forward pass)...", num_samples);
        an::for_each_batch(brennic, budget, progress, task, [](py::handle) {});
    });
    return py::none();
}

py::object compute_scores(Call &call) {
    py::handle self = call[0];
    py::object torch = call.global("torch");
    py::dict scores;
    for (py::handle layer_name : an::get_attr(self, QUELVAR_INTERNED("selected_layers"))) {
        py::object module = an::call_method(self, QUELVAR_INTERNED("_get_module"), layer_name);
        py::list pieces;
        for (py::handle parameter : an::call_method(module, QUELVAR_INTERNED("parameters"))) {
            py::object detached = an::call_method(parameter, QUELVAR_INTERNED("detach"));
            pieces.append(an::call_method(an::call_method(detached, QUELVAR_INTERNED("float")), QUELVAR_INTERNED("flatten")));
        }
        py::object l2_norm = py::float_(0.0), mean_abs = py::float_(0.0);
        if (!pieces.empty()) {
            py::object values = an::call_method_kw(torch, QUELVAR_INTERNED("cat"), QUELVAR_KEYWORD("dim"), pieces, py::int_(0));
            py::object norm = an::call_method_kw(torch, QUELVAR_INTERNED("norm"), QUELVAR_KEYWORD("p"), values, py::int_(2));
            l2_norm = an::call_method(norm, QUELVAR_INTERNED("item"));
            py::object absolute = an::call_method(torch, QUELVAR_INTERNED("abs"), values);
            mean_abs = an::call_method(an::call_method(torch, QUELVAR_INTERNED("mean"), absolute), QUELVAR_INTERNED("item"));
        }
        py::dict score;
        score["l2_norm"] = l2_norm;
        score["mean_abs"] = mean_abs;
        scores[layer_name] = score;
    }
    return scores;
}

}  // namespace

QV_MODULE(magnitude) {
    m.import("torch");
    m.from("typing", {"List", "Dict"});
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});

    // `selected_layers` and `batch_size` are declared untested here and tested
    // in the constructor, after `eps` has been converted.
    m.class_("LayerScorerParamMagnitude")
        .doc("Scores layers by the L2 norm and the mean absolute value of their parameters.")
        .method("__init__(self, model, selected_layers: ~List[str], batch_size: ~int = 1, eps: float = 1e-8)", init)
        .method("_get_module(self, name: str) -> torch.nn.Module", an::get_module_method)
        .method("register_hooks(self)", do_nothing)
        .method("remove_hooks(self)", do_nothing)
        .method("process_data(self, brennic, num_samples: int)", process_data)
        .method("compute_scores(self) -> Dict[str, Dict[str, float]]", compute_scores)
        .build();
}
