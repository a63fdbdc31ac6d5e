// quelvar_sdk.fast.train.layer_scorer.gradient: the output-gradient layer scorer.
//
// Each selected layer is rated by the mean square of the gradient that reaches
// its output during backward passes. Output gradients and not weight gradients,
// because 4-bit quantised linear layers allow no weight gradient to be measured.
// Per layer only a running sum of squares and an element count are kept.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/analyser_calls.hpp"
#include "quelvar_sdk/fast/train/analyser_tensors.hpp"
#include "quelvar_sdk/fast/train/layer_scorer/demonstration.hpp"

namespace {

namespace py = pybind11;
namespace an = quelvar::analyser;
using qv::Call;

// ---------------------------------------------------------------------------
// The backward hook

// A layer's gradient record, made when its first gradient arrives.
py::object new_record(py::handle torch, py::handle accum_dtype) {
    py::dict record;
    record[QUELVAR_INTERNED("sum_sq_grad")] =
        an::call_method_kw(torch, QUELVAR_INTERNED("tensor"), QUELVAR_KEYWORD("dtype"), py::float_(0.0), accum_dtype);
    record[QUELVAR_INTERNED("count")] = py::int_(0);
    return record;
}

#ifdef QUELVAR_HAS_ATEN
/// The class of the tensor library's dtype objects, taken when the module is imported.
PyObject *dtype_class = nullptr;

// The hook's road through ATen, for plain tensors under the library's own
// no-grad mode; false when it does not apply and nothing was done.
bool accumulate_through_aten(py::handle scorer, py::handle layer_name, py::handle grad_output, py::handle torch) {
    if (an::get_attr(torch, QUELVAR_INTERNED("no_grad")).ptr() != an::NoGradScope::original_no_grad()) return false;
    if (!quelvar::aten::without_function_modes(torch)) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(grad_output.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
        if (!grad.is_none() && !quelvar::aten::is_plain_tensor(grad)) return false;
    }
    py::object accum_dtype = an::get_attr(scorer, QUELVAR_INTERNED("accum_dtype"));
    auto accum = quelvar::aten::scalar_type_of(accum_dtype, dtype_class);
    if (!accum) return false;

    at::NoGradGuard no_grad;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
        if (grad.is_none()) continue;
        auto [grad_sq, numel] = quelvar::aten::translating_errors([&] {
            py::gil_scoped_release release;
            at::Tensor grad_flat = quelvar::aten::tensor_of(grad).detach().to(*accum).view({-1});
            at::Tensor sum_of_squares = grad_flat.pow(2).sum().cpu();
            return std::make_pair(sum_of_squares.to(*accum), grad_flat.numel());
        });

        py::object gradient_stats = an::get_attr(scorer, QUELVAR_INTERNED("gradient_stats"));
        py::handle sum_key = QUELVAR_INTERNED("sum_sq_grad");
        if (!an::contains(gradient_stats, layer_name)) an::set_item(gradient_stats, layer_name, new_record(torch, accum_dtype));
        py::object stats = an::get_item(gradient_stats, layer_name);
        py::object total = an::get_item(stats, sum_key);
        if (quelvar::aten::is_plain_tensor(total)) {
            // `+=` on a tensor adds in place and stores the same object back.
            quelvar::aten::translating_errors([&] { quelvar::aten::tensor_of(total).add_(grad_sq); return 0; });
            an::set_item(stats, sum_key, total);
        } else {
            an::add_to_item(stats, sum_key, quelvar::aten::wrap(grad_sq));
        }
        an::add_to_item(stats, QUELVAR_INTERNED("count"), py::int_(numel));
    }
    return true;
}
#endif

// Bound to (scorer, layer path) through the function's data, so the model's
// hook table reaches the scorer only through objects the collector can see.
py::object output_hook(Call &call) {
    py::handle scorer = PyTuple_GET_ITEM(call.data().ptr(), 0);
    py::handle layer_name = PyTuple_GET_ITEM(call.data().ptr(), 1);
    py::handle grad_output = call[2];
    py::object torch = call.global("torch");
#ifdef QUELVAR_HAS_ATEN
    if (accumulate_through_aten(scorer, layer_name, grad_output, torch)) return py::none();
#endif
    an::without_gradients(torch, [&] {
        const Py_ssize_t count = PyTuple_GET_SIZE(grad_output.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
            if (grad.is_none()) continue;
            py::object accum_dtype = an::get_attr(scorer, QUELVAR_INTERNED("accum_dtype"));
            py::object detached = an::call_method(grad, QUELVAR_INTERNED("detach"));
            py::object converted = an::call_method(detached, QUELVAR_INTERNED("to"), accum_dtype);
            py::object grad_flat = an::call_method(converted, QUELVAR_INTERNED("view"), py::int_(-1));
            py::object squares = an::call_method(grad_flat, QUELVAR_INTERNED("pow"), py::int_(2));
            py::object grad_sq = an::call_method(an::call_method(squares, QUELVAR_INTERNED("sum")), QUELVAR_INTERNED("cpu"));
            py::object numel = an::call_method(grad_flat, QUELVAR_INTERNED("numel"));

            py::object gradient_stats = an::get_attr(scorer, QUELVAR_INTERNED("gradient_stats"));
            py::handle sum_key = QUELVAR_INTERNED("sum_sq_grad");
            py::handle count_key = QUELVAR_INTERNED("count");
            if (!an::contains(gradient_stats, layer_name))
                an::set_item(gradient_stats, layer_name, new_record(torch, accum_dtype));
            py::object stats = an::get_item(gradient_stats, layer_name);
            an::add_to_item(stats, sum_key, an::call_method(grad_sq, QUELVAR_INTERNED("to"), accum_dtype));
            an::add_to_item(stats, count_key, numel);
        }
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// LayerOutputSensitivity

py::object init(Call &call) {
    py::handle self = call[0];
    an::set_attr(self, QUELVAR_INTERNED("model"), call[1]);
    an::set_attr(self, QUELVAR_INTERNED("selected_layers"), call[2]);
    an::set_attr(self, QUELVAR_INTERNED("batch_size"), call[3]);
    an::set_attr(self, QUELVAR_INTERNED("accum_dtype"), call[4]);
    an::set_attr(self, QUELVAR_INTERNED("gradient_stats"), py::dict());
    an::set_attr(self, QUELVAR_INTERNED("hooks"), py::list());
    return py::none();
}

py::object register_one_hook(Call &call) {
    an::install_layer_hook(call,
                           {"output_hook(module, grad_input: tuple, grad_output: tuple) -> None", output_hook, nullptr,
                            "LayerOutputSensitivity._register_hooks.<locals>"},
                           QUELVAR_INTERNED("register_full_backward_hook"));
    return py::none();
}

py::object register_hooks(Call &call) {
    an::register_layer_hooks(call, call[0], QUELVAR_INTERNED("_register_hooks"));
    return py::none();
}

// The loss of one forward pass: the output's `loss` when it has that attribute,
// whatever its value, else its first element.
py::object loss_of(py::handle outputs) {
    PyObject *loss = nullptr;
    int found = PyObject_GetOptionalAttr(outputs.ptr(), QUELVAR_INTERNED("loss"), &loss);
    if (found < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(loss);
    return an::get_item(outputs, py::int_(0));
}

py::object process_data(Call &call) {
    py::handle self = call[0];
    an::hooked_data_pass(call, "Error during processing: ", "[cyan]Computing output sensitivities...",
                         [&](py::handle device) {
                             py::object tensor_type = call.global("torch").attr("Tensor");
                             return [self, device, tensor_type](py::handle batch) {
                                 an::move_batch_tensors(batch, device, tensor_type);
                                 py::object outputs =
                                     an::call_with_batch(an::get_attr(self, QUELVAR_INTERNED("model")), batch);
                                 an::call_method(loss_of(outputs), QUELVAR_INTERNED("backward"));
                             };
                         });
    return py::none();
}

py::object compute_scores(Call &call) {
    py::dict scores;
    py::object gradient_stats = an::get_attr(call[0], QUELVAR_INTERNED("gradient_stats"));
    for (py::handle item : an::call_method(gradient_stats, QUELVAR_INTERNED("items"))) {
        py::object layer_name = item[py::int_(0)];
        py::object stats = item[py::int_(1)];
        py::object count = an::get_item(stats, QUELVAR_INTERNED("count"));
        py::object mean_sq_grad;
        if (an::compare(count, py::int_(0), Py_EQ)) {
            mean_sq_grad = py::float_(0.0);
        } else {
            py::object sum_sq_grad = an::get_item(stats, QUELVAR_INTERNED("sum_sq_grad"));
            py::object quotient = an::steal_or_throw(PyNumber_TrueDivide(sum_sq_grad.ptr(), count.ptr()));
            mean_sq_grad = an::call_method(quotient, QUELVAR_INTERNED("item"));
        }
        py::dict score;
        score["sensitivity"] = mean_sq_grad;
        scores[layer_name] = score;
    }
    return scores;
}

}  // namespace

QV_MODULE(gradient) {
    m.import("torch");
    m.import("torch.nn", "nn");
    m.from("typing", {"List", "Dict", "Any", "Tuple"});
    m.import("logging");
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});
    an::NoGradScope::original_no_grad();
#ifdef QUELVAR_HAS_ATEN
    if (!dtype_class) dtype_class = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(m.global("torch").attr("float32").ptr())));
#endif

    an::bind_module_logger(m);

    m.class_("LayerOutputSensitivity")
        .doc("Scores layers by the mean square of the gradients that reach their outputs.")
        .method("__init__(self, model, selected_layers: list, batch_size: int = 1, accum_dtype=torch.float32)", init)
        .method("_get_module(self, name: str)", an::get_module_method)
        .method("_register_hooks(self, module, layer_name: str)", register_one_hook)
        .method("register_hooks(self)", register_hooks)
        .method("remove_hooks(self)", an::remove_hooks_method)
        .method("process_data(self, brennic, num_samples: int) -> None", process_data)
        .method("compute_scores(self) -> Dict[str, Dict[str, float]]", compute_scores)
        .build();

    if (!m.is_main()) return;

    namespace demo = quelvar::demonstration;
    demo::define_demonstration_names(m);
    py::object model = m.global("DummyModel")();
    m.bind("model", model);
    py::list selected_layers;
    selected_layers.append("layer1");
    selected_layers.append("layer2");
    py::object estimator = m.global("LayerOutputSensitivity")(
        py::arg("model") = model, py::arg("selected_layers") = selected_layers,
        py::arg("accum_dtype") = m.global("torch").attr("float16"));
    m.bind("estimator", estimator);
    estimator.attr("process_data")(py::arg("brennic") = m.global("dummy_brennic")(50, py::arg("batch_size") = 4),
                                   py::arg("num_samples") = 50);
    py::object scores = estimator.attr("compute_scores")();
    m.bind("scores", scores);
    demo::print_scores(m, scores);
}
