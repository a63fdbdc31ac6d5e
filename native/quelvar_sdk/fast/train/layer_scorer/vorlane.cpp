// quelvar_sdk.fast.train.layer_scorer.vorlane: the forward-only layer scorer.
//
// Scores layers from forward passes alone, no loss and no gradients: forward
// hooks capture each selected layer's input, output and attention weights, and
// every batch adds to the layer's total a weighted sum of three metrics (how far
// the output turns from the input, how focused the attention is, and how much
// small noise changes the output). The scorer shares its constructor, calling
// pattern and result shape with the output-gradient scorer, and is offered
// under that scorer's name as well.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/layer_analysis.hpp"
#include "quelvar_sdk/fast/train/layer_scorer/demonstration.hpp"

namespace {

namespace py = pybind11;
namespace an = quelvar::analyser;
using qv::Call;

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so the error indicator has
// to decide. Without the check a pending Python exception would surface later, at an unrelated
// call.
double as_double(py::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object item_of(py::handle tensor) { return qv::call_method(tensor, QV_NAME("item")); }

// ---------------------------------------------------------------------------
// The forward hook

// Bound to (scorer, layer path) through the function's data, so the model's
// hook table reaches the scorer only through objects the collector can see.
py::object capture_hook(Call &call, [[maybe_unused]] py::handle module, py::handle inp, py::handle output) {
    auto [scorer, layer_name] = call.data<2>();
    py::object accum_dtype = qv::get_attr(scorer, QV_NAME("accum_dtype"));

    // PyTorch hands a forward hook the positional arguments as a tuple; the first one is taken as
    // the layer's input.
    py::object first_input = qv::get_item(inp, py::int_(0));
    // detach cuts the capture off from any autograd graph, and the conversion lets the cosine and
    // noise metrics compute in accum_dtype whatever precision the layer runs in.
    py::object input = qv::call_method(qv::call_method(first_input, QV_NAME("detach")), QV_NAME("to"),
                                       accum_dtype);
    py::object tensor_type = qv::get_attr(call.global(QV_NAME("torch")), QV_NAME("Tensor"));
    // An output that is not itself a tensor is taken as a sequence whose first element is the main
    // output, as in (hidden states, attention weights).
    py::object output_tensor = qv::is_instance(output, tensor_type) ? py::reinterpret_borrow<py::object>(output)
                                                                    : qv::get_item(output, py::int_(0));
    py::object captured_output = qv::call_method(qv::call_method(output_tensor, QV_NAME("detach")),
                                                 QV_NAME("to"), accum_dtype);
    py::dict capture;
    capture[QV_NAME("input")] = input;
    capture[QV_NAME("output")] = captured_output;
    // Captures are keyed by layer path, so a layer that runs more than once in one forward pass
    // leaves only its last call.
    qv::set_item(qv::get_attr(scorer, QV_NAME("layer_activations")), layer_name, capture);

    // The second element of a tuple or list output is the layer's attention
    // weights, kept as the layer returned them.
    py::object attention = py::none();
    if (PyTuple_Check(output.ptr()) || PyList_Check(output.ptr())) {
        // A one-element sequence counts as a layer without attention; the None stored for it makes
        // compute_attention_entropy return 0.0.
        if (qv::length(output) > 1) attention = qv::get_item(output, py::int_(1));
    }
    qv::set_item(qv::get_attr(scorer, QV_NAME("layer_attentions")), layer_name, attention);
    // Returning None tells PyTorch to keep the layer's output; another value would replace it for
    // the rest of the forward pass.
    return py::none();
}

// ---------------------------------------------------------------------------
// ForwardOnlyLayerSelector

py::object init(Call &, py::handle self, py::handle model, py::handle selected_layers, py::handle batch_size,
                py::handle accum_dtype) {
    an::set_scorer_arguments(self, model, selected_layers, batch_size, accum_dtype);
    py::dict metric_accum, metric_counts;
    for (py::handle layer_name : selected_layers) {
        // Each selected layer starts with an entry, so process_batch has a total to add to and
        // compute_scores finds a count of zero when no batch has been seen.
        metric_accum[layer_name] = py::float_(0.0);
        metric_counts[layer_name] = py::int_(0);
    }
    qv::set_attr(self, QV_NAME("metric_accum"), metric_accum);
    qv::set_attr(self, QV_NAME("metric_counts"), metric_counts);
    qv::set_attr(self, QV_NAME("layer_activations"), py::dict());
    qv::set_attr(self, QV_NAME("layer_attentions"), py::dict());
    qv::set_attr(self, QV_NAME("hooks"), py::list());
    qv::set_attr(self, QV_NAME("noise_std"), py::float_(0.01));
    // The three default weights sum to 1.0, yet a score may exceed 1: the cosine term ranges from
    // 0 to 2 and the noise term has no fixed upper limit.
    qv::set_attr(self, QV_NAME("alpha"), py::float_(0.5));
    qv::set_attr(self, QV_NAME("beta"), py::float_(0.3));
    qv::set_attr(self, QV_NAME("gamma"), py::float_(0.2));
    return py::none();
}

py::object register_one_hook(Call &call, py::handle self, py::handle module, py::handle layer_name) {
    an::install_layer_hook(call, self, module, layer_name,
                           {"hook(module, inp: tuple, output)", capture_hook, nullptr,
                            "ForwardOnlyLayerSelector._register_hook.<locals>"},
                           QV_NAME("register_forward_hook"));
    return py::none();
}

py::object register_hooks(Call &call, py::handle self) {
    an::register_layer_hooks(call, self, QV_NAME("_register_hook"));
    return py::none();
}

// The capture of `layer_name` in `field`, or None.
py::object capture_of(py::handle self, PyObject *field, py::handle layer_name) {
    // dict.get with a None default turns a layer that the forward pass did not reach into None
    // instead of a KeyError.
    return qv::call_method(qv::get_attr(self, field), QV_NAME("get"), layer_name, Py_None);
}

// One minus the mean per-row cosine between input and output: 0 when the directions agree, 1 when
// they are orthogonal, 2 when they are opposite. A layer without a capture gets 0.0.
py::object compute_cosine_metric(Call &call, py::handle self, py::handle layer_name) {
    py::object data = capture_of(self, QV_NAME("layer_activations"), layer_name);
    if (data.is_none()) return py::float_(0.0);
    // Flattening from dimension 1 keeps the batch dimension, so each sample is one row. Shapes (4,
    // 10, 16) and (4, 10, 32) become rows of 160 and 320 values, and the first 160 of each are
    // compared.
    py::object inp = qv::call_method(qv::get_item(data, QV_NAME("input")), QV_NAME("flatten"), py::int_(1));
    py::object out = qv::call_method(qv::get_item(data, QV_NAME("output")), QV_NAME("flatten"), py::int_(1));
    py::object input_width = qv::call_method(inp, QV_NAME("size"), py::int_(1));
    py::object output_width = qv::call_method(out, QV_NAME("size"), py::int_(1));
    // When the layer changes the width, the comparison is positional within the
    // flattened rows.
    py::object min_features = qv::compare(output_width, input_width, Py_LT) ? output_width : input_width;
    // Builds the index [:, :min_features], since rows of 160 and 320 values cannot be paired
    // element by element.
    py::object columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                        qv::steal(PySlice_New(nullptr, min_features.ptr(), nullptr)));
    inp = qv::get_item(inp, columns);
    out = qv::get_item(out, columns);
    py::object cosine = qv::call_method_kw(call.global(QV_NAME("F")), QV_NAME("cosine_similarity"),
                                           QV_KEYWORDS("dim"), inp, out, py::int_(1));
    double cos_sim = as_double(item_of(qv::call_method(cosine, QV_NAME("mean"))));
    return py::float_(1.0 - cos_sim);
}

// One minus the mean entropy of the attention rows, scaled by its maximum, the log of the row
// length. Four equal weights of 0.25 have entropy log 4 and score 0; a single weight of 1 among
// zeros has entropy 0 and scores 1. Without captured attention the result is 0.0.
py::object compute_attention_entropy(Call &call, py::handle self, py::handle layer_name) {
    py::object attn = capture_of(self, QV_NAME("layer_attentions"), layer_name);
    if (attn.is_none()) return py::float_(0.0);
    // The hook stores the weights in the dtype the layer returned, so half precision is widened
    // here; in float16 the 1e-9 below would round to zero.
    attn = qv::call_method(attn, QV_NAME("float"));
    py::object torch = call.global(QV_NAME("torch"));
    const double eps = 1e-9;
    // Keeps a weight of exactly 0 finite: log(0) is minus infinity and 0 times that is NaN, which
    // would spread through the sum into the layer's running total.
    py::object log_terms = qv::call_method(torch, QV_NAME("log"),
                                           qv::steal(PyNumber_Add(attn.ptr(), py::float_(eps).ptr())));
    py::object weighted = qv::steal(PyNumber_Multiply(attn.ptr(), log_terms.ptr()));
    py::object summed = qv::call_method_kw(torch, QV_NAME("sum"), QV_KEYWORDS("dim"), weighted, py::int_(-1));
    py::object entropy = qv::steal(PyNumber_Negative(summed.ptr()));
    double mean_entropy = as_double(item_of(qv::call_method(entropy, QV_NAME("mean"))));
    py::object seq_len = qv::call_method(attn, QV_NAME("size"), py::int_(-1));
    double max_entropy = as_double(qv::call_method(call.global(QV_NAME("math")), QV_NAME("log"), seq_len));
    // A row length of 1 has a maximum entropy of log 1 = 0, so the entropy is left unscaled there
    // to avoid a division by zero.
    double normalized = max_entropy > 0 ? mean_entropy / max_entropy : mean_entropy;
    return py::float_(1.0 - normalized);
}

// Divides the mean size of random noise by the mean size of the captured output. The noise is
// added to the capture and the layer is not run again, so the result follows the output's scale:
// with noise_std 0.01 the noise averages about 0.008, and outputs averaging 0.5 in size give about
// 0.016. The noise comes from torch's random generator, so repeated runs differ unless it is
// seeded.
py::object compute_noise_sensitivity(Call &call, py::handle self, py::handle layer_name) {
    py::object data = capture_of(self, QV_NAME("layer_activations"), layer_name);
    if (data.is_none()) return py::float_(0.0);
    py::object output = qv::get_item(data, QV_NAME("output"));
    py::object torch = call.global(QV_NAME("torch"));
    py::object noise = qv::steal(PyNumber_Multiply(qv::call_method(torch, QV_NAME("randn_like"), output).ptr(),
                                                            qv::get_attr(self, QV_NAME("noise_std")).ptr()));
    py::object noisy_output = qv::steal(PyNumber_Add(output.ptr(), noise.ptr()));
    py::object change = qv::steal(PyNumber_Subtract(noisy_output.ptr(), output.ptr()));
    double diff = as_double(item_of(
        qv::call_method(torch, QV_NAME("mean"), qv::call_method(torch, QV_NAME("abs"), change))));
    // The added 1e-6 keeps the ratio finite for an all-zero output, which then scores very high:
    // about 0.008 / 1e-6 = 8000.
    double norm = as_double(item_of(
        qv::call_method(torch, QV_NAME("mean"), qv::call_method(torch, QV_NAME("abs"), output)))) + 1e-6;
    return py::float_(diff / norm);
}

py::object process_batch(Call &call, py::handle self, py::handle batch, py::handle device) {
    // Without this clearing, a layer that the current batch does not reach would be scored again
    // from the previous batch's capture.
    qv::call_method(qv::get_attr(self, QV_NAME("layer_activations")), QV_NAME("clear"));
    qv::call_method(qv::get_attr(self, QV_NAME("layer_attentions")), QV_NAME("clear"));
    py::object torch = call.global(QV_NAME("torch"));
    an::move_batch_tensors(batch, device, qv::get_attr(torch, QV_NAME("Tensor")));
    // The forward pass is run for its hooks and its return value is dropped; no_grad keeps PyTorch
    // from recording a graph meanwhile.
    qv::with(qv::call_method(torch, QV_NAME("no_grad")), [&](py::object) {
        an::call_with_batch(qv::get_attr(self, QV_NAME("model")), batch);
    });

    py::object selected_layers = qv::get_attr(self, QV_NAME("selected_layers"));
    for (py::handle layer : selected_layers) {
        // The metrics are called as Python methods on self, so an override in a subclass or on the
        // instance takes effect.
        py::object cosine_metric = qv::call_method(self, QV_NAME("compute_cosine_metric"), layer);
        py::object attn_metric = qv::call_method(self, QV_NAME("compute_attention_entropy"), layer);
        py::object noise_metric = qv::call_method(self, QV_NAME("compute_noise_sensitivity"), layer);
        // The weights are read at each use: a change between batches applies at once.
        auto weighted = [&](PyObject *weight, py::handle metric) {
            return qv::steal(PyNumber_Multiply(qv::get_attr(self, weight).ptr(), metric.ptr()));
        };
        // With metrics 0.4, 0.5 and 0.1 and the default weights, the batch adds 0.5 * 0.4 + 0.3 *
        // 0.5 + 0.2 * 0.1 = 0.37.
        py::object combined = weighted(QV_NAME("alpha"), cosine_metric);
        combined = qv::steal(
            PyNumber_Add(combined.ptr(), weighted(QV_NAME("beta"), attn_metric).ptr()));
        combined = qv::steal(
            PyNumber_Add(combined.ptr(), weighted(QV_NAME("gamma"), noise_metric).ptr()));
        an::add_to_item(qv::get_attr(self, QV_NAME("metric_accum")), layer, combined);
        // The count grows even when a layer's metrics were all 0.0 for want of a capture, so such
        // batches lower its average.
        an::add_to_item(qv::get_attr(self, QV_NAME("metric_counts")), layer, py::int_(1));
    }
    return py::none();
}

py::object process_data(Call &call, py::handle self, py::handle brennic, py::handle num_samples) {
    // The outer callable receives the device and returns the per-batch step. The inner one
    // captures by value because it outlives the outer call's parameter.
    an::hooked_data_pass(call, self, brennic, num_samples, "Error during processing: ",
                         "[cyan]Computing layer importance metrics...",
                         [self](py::handle device) {
                             return [self, device](py::handle batch) {
                                 qv::call_method(self, QV_NAME("process_batch"), batch, device);
                             };
                         });
    return py::none();
}

// Averages over batches, not samples: totals of 1.11 after 3 batches give 0.37, and a short last
// batch weighs as much as a full one. Nothing is reset here, so a further data pass adds to the
// same totals.
py::object compute_scores(Call &, py::handle self) {
    py::dict scores;
    py::object metric_accum = qv::get_attr(self, QV_NAME("metric_accum"));
    py::object metric_counts = qv::get_attr(self, QV_NAME("metric_counts"));
    for (py::handle layer_name : qv::get_attr(self, QV_NAME("selected_layers"))) {
        py::object count = qv::get_item(metric_counts, layer_name);
        py::object sensitivity = py::float_(0.0);
        // A layer with no counted batch keeps 0.0 instead of dividing by zero.
        if (qv::compare(count, py::int_(0), Py_GT))
            sensitivity = qv::steal(
                PyNumber_TrueDivide(qv::get_item(metric_accum, layer_name).ptr(), count.ptr()));
        py::dict score;
        score["sensitivity"] = sensitivity;
        scores[layer_name] = score;
    }
    return scores;
}

}  // namespace

QV_MODULE(vorlane) {
    m.doc("The forward-only layer scorer.\n"
          "\n"
          "ForwardOnlyLayerSelector, also offered as LayerOutputSensitivity, scores layers\n"
          "from forward passes alone: hooks capture each selected layer's input, output\n"
          "and attention weights, and every batch adds a weighted sum of three metrics\n"
          "(how far the output turns from the input, how focused the attention is, how\n"
          "much small noise changes the output). Run as the main program, it scores the\n"
          "layers of a small random model and prints the scores.");
    // The hook and the metrics look up torch, F and math through call.global when they run, so
    // these bindings must keep exactly these names.
    m.import("torch");
    m.import("torch.nn", "nn");
    m.import("torch.nn.functional", "F");
    m.from("typing", {"List", "Dict", "Any", "Tuple"});
    m.import("logging");
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});
    m.import("math");

    an::bind_module_logger(m);

    py::object selector =
        m.class_("ForwardOnlyLayerSelector")
            .doc("Scores layers for their importance from forward passes only: output-input cosine, "
                 "attention focus and noise sensitivity.")
            .method("__init__(self, model, selected_layers: list, batch_size: int = 1, accum_dtype=torch.float32)",
                    init)
            .method("_get_module(self, name: str)", an::get_module_method)
            .method("_register_hook(self, module, layer_name: str)", register_one_hook)
            .method("register_hooks(self)", register_hooks)
            .method("remove_hooks(self)", an::remove_hooks_method)
            .method("compute_cosine_metric(self, layer_name: str) -> float", compute_cosine_metric)
            .method("compute_attention_entropy(self, layer_name: str) -> float", compute_attention_entropy)
            .method("compute_noise_sensitivity(self, layer_name: str) -> float", compute_noise_sensitivity)
            .method("process_batch(self, batch, device)", process_batch)
            .method("process_data(self, brennic, num_samples: int)", process_data)
            .method("compute_scores(self) -> Dict[str, Dict[str, float]]", compute_scores)
            .build();
    // A second name, so callers written for the output-gradient scorer can take this one.
    m.bind("LayerOutputSensitivity", selector);

    if (!m.is_main()) return;

    py::dict options;
    options["batch_size"] = 4;
    options["accum_dtype"] = m.global("torch").attr("float32");
    quelvar::demonstration::run_demonstration(m, "scorer", options);
}
