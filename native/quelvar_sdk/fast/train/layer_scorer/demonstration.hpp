// The demonstration that the scorer modules run when executed as the main
// program: a two-layer model, a generator of random batches, one data pass of
// the module's scorer and the printing of the scores. Both scorer modules run
// the same steps; only the name they bind the scorer to and its constructor's
// options differ.
#pragma once

#include "qv/binding.hpp"
#include "qv/console.hpp"

namespace quelvar::demonstration {

namespace py = pybind11;
using qv::Call;

inline py::object dummy_model_init(Call &call, py::handle self) {
    py::object nn = call.global("nn");
    nn.attr("Module").attr("__init__")(self);
    self.attr("layer1") = nn.attr("Linear")(10, 20);
    self.attr("layer2") = nn.attr("Linear")(20, 5);
    return py::none();
}

inline py::object dummy_model_forward(Call &call, py::handle self, py::handle x) {
    py::object out1 = self.attr("layer1")(x);
    py::object out2 = self.attr("layer2")(out1);
    py::object loss = ((out2 - py::float_(1.0)).attr("__pow__")(2)).attr("mean")();
    // The forward result is a fresh type, never an instance, that answers `loss`.
    py::dict namespace_;
    namespace_["__module__"] = call.globals()["__name__"];
    namespace_["loss"] = loss;
    return call.global("type")("Out", py::make_tuple(call.global("object")), namespace_);
}

inline py::object make_dummy_batch(Call &call, [[maybe_unused]] py::handle index) {
    py::dict batch;
    batch["x"] = call.global("torch").attr("randn")(call.data(), 10);
    return batch;
}

inline py::object dummy_brennic(Call &call, py::handle num_batches, py::handle batch_size) {
    // `map` over a range is lazy like a generator and, like one, makes a new
    // mapping and a new tensor for every item it yields.
    py::object make_batch = qv::make_function({"make_batch(index)", make_dummy_batch, nullptr, "dummy_brennic.<locals>"},
                                              call.globals(), py::reinterpret_borrow<py::object>(batch_size));
    return call.global("map")(make_batch, call.global("range")(num_batches));
}

/// Binds `DummyModel` and `dummy_brennic` in the module.
inline void define_demonstration_names(qv::Module &m) {
    m.class_("DummyModel", py::make_tuple(m.global("nn").attr("Module")))
        .method("__init__(self)", dummy_model_init)
        .method("forward(self, x)", dummy_model_forward)
        .build();
    m.def("dummy_brennic(num_batches: int, batch_size: int)", dummy_brennic);
}

/// Prints the heading and one line per scored layer, binding `layer` and `score`.
inline void print_scores(qv::Module &m, py::handle scores) {
    qv::print_line(m, py::str("Layer Sensitivity Scores:"));
    for (py::handle item : scores.attr("items")()) {
        py::object layer = item[py::int_(0)];
        py::object score = item[py::int_(1)];
        m.bind("layer", layer);
        m.bind("score", score);
        qv::print_line(m, py::str("  {}: {}").format(layer, py::str(score)));
    }
}

/// The demonstration as the main program runs it: defines the demonstration
/// names, scores the two layers of a fresh `DummyModel` over 50 random rows
/// with the module's `LayerOutputSensitivity`, made with `options` as further
/// keyword arguments and bound as `scorer_name`, and prints the scores. The
/// model and the scores are bound as `model` and `scores`.
inline void run_demonstration(qv::Module &m, const char *scorer_name, const py::dict &options) {
    define_demonstration_names(m);
    py::object model = m.global("DummyModel")();
    m.bind("model", model);
    py::list selected_layers;
    selected_layers.append("layer1");
    selected_layers.append("layer2");
    py::object scorer = m.global("LayerOutputSensitivity")(py::arg("model") = model,
                                                           py::arg("selected_layers") = selected_layers, **options);
    m.bind(scorer_name, scorer);
    scorer.attr("process_data")(py::arg("brennic") = m.global("dummy_brennic")(50, py::arg("batch_size") = 4),
                                py::arg("num_samples") = 50);
    py::object scores = scorer.attr("compute_scores")();
    m.bind("scores", scores);
    print_scores(m, scores);
}

}  // namespace quelvar::demonstration
