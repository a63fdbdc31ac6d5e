// quelvar_sdk.fast.train.layer_scorer.magnitude: the parameter-magnitude scorer.
//
// Rates layers by the size of their parameters rather than by their response
// to data: per layer, the Euclidean norm of all parameter values taken as one
// vector and their mean absolute value. It answers the calling pattern of the
// other scorers, so its hook operations do nothing and its data pass only walks
// the loader to drive a progress line.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/layer_analysis.hpp"

namespace {

namespace py = pybind11;
namespace an = quelvar::analyser;
using qv::Call;

py::object init(Call &, py::handle self, py::handle model, py::handle selected_layers, py::handle batch_size,
                py::handle eps) {
    qv::set_attr(self, QV_NAME("model"), model);
    qv::set_attr(self, QV_NAME("selected_layers"), selected_layers);
    qv::set_attr(self, QV_NAME("batch_size"), batch_size);
    qv::set_attr(self, QV_NAME("eps"), eps);
    qv::set_attr(self, QV_NAME("param_stats"), py::dict());
    return py::none();
}

// Bound below as both register_hooks and remove_hooks, so a caller that brackets its data pass
// with the two runs unchanged although this scorer installs no hook.
py::object do_nothing(Call &, [[maybe_unused]] py::handle self) { return py::none(); }

py::object process_data(Call &call, [[maybe_unused]] py::handle self, py::handle brennic, py::handle num_samples) {
    // The clamped machine integer bounds the loop, while the progress task is given the caller's
    // own num_samples object.
    const long long budget = qv::clamped_integer(num_samples);
    qv::with(an::make_progress(call), [&](py::object progress) {
        py::object task =
            an::add_task(progress, "[cyan]Processing (param-based, no actual forward pass)...", num_samples);
        // The callback ignores its batch, so nothing from the loader reaches compute_scores, which
        // gives the same result whether or not this pass ran.
        an::for_each_batch(brennic, budget, progress, task, [](py::handle) {});
    });
    return py::none();
}

// Reads the parameters as they stand at the call, so a second call after a weight update gives new
// scores. A name listed twice is computed twice and overwrites its own entry.
py::object compute_scores(Call &call, py::handle self) {
    py::object torch = call.global("torch");
    py::dict scores;
    for (py::handle layer_name : qv::get_attr(self, QV_NAME("selected_layers"))) {
        py::object module = qv::call_method(self, QV_NAME("_get_module"), layer_name);
        py::list pieces;
        // Module.parameters() also walks submodules, so a selected block is scored together with
        // the layers nested in it.
        for (py::handle parameter : qv::call_method(module, QV_NAME("parameters"))) {
            py::object detached = qv::call_method(parameter, QV_NAME("detach"));
            // torch.cat needs matching shapes, so each parameter becomes a 1-D vector. The
            // conversion to float32 gives them one dtype and keeps half-precision values from
            // overflowing when the norm squares them.
            pieces.append(qv::call_method(qv::call_method(detached, QV_NAME("float")), QV_NAME("flatten")));
        }
        // A layer without parameters keeps these zeros, because torch.cat raises on an empty list.
        py::object l2_norm = py::float_(0.0), mean_abs = py::float_(0.0);
        if (!pieces.empty()) {
            py::object values = qv::call_method_kw(torch, QV_NAME("cat"), QV_KEYWORDS("dim"), pieces, py::int_(0));
            // Parameters 3 and -4, even when held in two tensors, give the norm 5 and, below, the
            // mean absolute value (3 + 4) / 2 = 3.5.
            py::object norm = qv::call_method_kw(torch, QV_NAME("norm"), QV_KEYWORDS("p"), values, py::int_(2));
            l2_norm = qv::call_method(norm, QV_NAME("item"));
            py::object absolute = qv::call_method(torch, QV_NAME("abs"), values);
            // Unlike the norm, the mean does not grow with the number of parameters, so it can be
            // compared between layers of different sizes.
            mean_abs = qv::call_method(qv::call_method(torch, QV_NAME("mean"), absolute), QV_NAME("item"));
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
    m.doc("The parameter-magnitude layer scorer.\n"
          "\n"
          "LayerScorerParamMagnitude rates layers by the size of their parameters rather\n"
          "than by their response to data: per layer, the Euclidean norm of all parameter\n"
          "values taken as one vector and their mean absolute value. It answers the\n"
          "calling pattern of the other scorers.");
    m.import("torch");
    m.from("typing", {"List", "Dict"});
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});

    m.class_("LayerScorerParamMagnitude")
        .doc("Scores layers by the L2 norm and the mean absolute value of their parameters.")
        .method("__init__(self, model, selected_layers: List[str], batch_size: int = 1, eps: float = 1e-8)", init)
        .method("_get_module(self, name: str) -> torch.nn.Module", an::get_module_method)
        .method("register_hooks(self)", do_nothing)
        .method("remove_hooks(self)", do_nothing)
        .method("process_data(self, brennic, num_samples: int)", process_data)
        .method("compute_scores(self) -> Dict[str, Dict[str, float]]", compute_scores)
        .build();
}
