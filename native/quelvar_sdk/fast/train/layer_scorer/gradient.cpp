// quelvar_sdk.fast.train.layer_scorer.gradient: the output-gradient layer scorer.
//
// Each selected layer is rated by the mean square of the gradient that reaches
// its output during backward passes. Output gradients and not weight gradients,
// because 4-bit quantised linear layers allow no weight gradient to be measured.
// Per layer only a running sum of squares and an element count are kept.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/layer_analysis.hpp"
#include "quelvar_sdk/fast/train/tensor_library_bridge.hpp"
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
    // The sum starts as a zero-dimensional tensor of the accumulation dtype, since an in-place add
    // keeps the dtype of its left operand.
    record[QV_NAME("sum_sq_grad")] =
        qv::call_method_kw(torch, QV_NAME("tensor"), QV_KEYWORDS("dtype"), py::float_(0.0), accum_dtype);
    record[QV_NAME("count")] = py::int_(0);
    return record;
}

#ifdef QUELVAR_HAS_ATEN
// The hook's road through ATen, for plain tensors under the library's own
// no-grad mode; false when it does not apply and nothing was done.
bool accumulate_through_aten(const an::AnalyserState &state, py::handle scorer, py::handle layer_name,
                             py::handle grad_output, py::handle torch) {
    // Every check comes before any statistic is touched. On false the caller repeats the whole
    // tuple on the general road, so a gradient already added here would be counted twice.
    if (!state.aten_road) return false;
    if (!qv::get_attr(torch, QV_NAME("no_grad")).is(state.original_no_grad)) return false;
    if (!quelvar::aten::without_function_modes(torch)) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(grad_output.ptr());
    // One gradient that is not a plain tensor sends the whole tuple to the general road; None
    // entries carry no gradient and do not decide the choice.
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
        if (!grad.is_none() && !quelvar::aten::is_plain_tensor(grad)) return false;
    }
    py::object accum_dtype = qv::get_attr(scorer, QV_NAME("accum_dtype"));
    auto accum = quelvar::aten::scalar_type_of(accum_dtype, state.dtype_class);
    if (!accum) return false;

    // The guard puts the previous grad mode back when the scope ends, also when an error leaves
    // the loop.
    at::NoGradGuard no_grad;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
        if (grad.is_none()) continue;
        // The GIL is released for the arithmetic, so this block must not create or drop Python
        // references; `grad` is borrowed and stays alive through the `grad_output` tuple. Summing
        // before the move to the CPU transfers one number instead of the whole gradient. A
        // gradient of [1, -2, 3] gives the sum 14 and the element count 3.
        auto [grad_sq, numel] = quelvar::aten::translating_errors([&] {
            py::gil_scoped_release release;
            at::Tensor grad_flat = quelvar::aten::tensor_of(grad).detach().to(*accum).view({-1});
            at::Tensor sum_of_squares = grad_flat.pow(2).sum().cpu();
            return std::make_pair(sum_of_squares.to(*accum), grad_flat.numel());
        });

        py::object gradient_stats = qv::get_attr(scorer, QV_NAME("gradient_stats"));
        py::handle sum_key = QV_NAME("sum_sq_grad");
        // The record is made only once a gradient has been reduced, so a layer that no gradient
        // reaches has no entry and does not appear in the scores.
        if (!qv::contains(gradient_stats, layer_name)) qv::set_item(gradient_stats, layer_name, new_record(torch, accum_dtype));
        py::object stats = qv::get_item(gradient_stats, layer_name);
        py::object total = qv::get_item(stats, sum_key);
        if (quelvar::aten::is_plain_tensor(total)) {
            // `+=` on a tensor adds in place and stores the same object back.
            quelvar::aten::translating_errors([&] { quelvar::aten::tensor_of(total).add_(grad_sq); return 0; });
            qv::set_item(stats, sum_key, total);
        } else {
            // A total that is not a plain tensor is added to through Python's own `+=`, so its
            // type decides how the addition works.
            an::add_to_item(stats, sum_key, quelvar::aten::wrap(grad_sq));
        }
        // The count grows by elements, not by batches, which makes the final score a mean over all
        // gradient elements seen.
        an::add_to_item(stats, QV_NAME("count"), py::int_(numel));
    }
    // This is also the answer when every entry was None: nothing was added, and the general road
    // would add nothing either.
    return true;
}
#endif

// Bound to (scorer, layer path) through the function's data, so the model's
// hook table reaches the scorer only through objects the collector can see.
py::object output_hook(Call &call, [[maybe_unused]] py::handle module, [[maybe_unused]] py::handle grad_input,
                       py::handle grad_output) {
    // The order matches the (self, layer_name) tuple that `install_layer_hook` stores as the
    // function's data.
    auto [scorer, layer_name] = call.data<2>();
    py::object torch = call.global(QV_NAME("torch"));
    const an::AnalyserState &state = call.state<an::AnalyserState>();
#ifdef QUELVAR_HAS_ATEN
    if (accumulate_through_aten(state, scorer, layer_name, grad_output, torch)) return py::none();
#endif
    // The general road makes the same steps through Python calls, so tensor subclasses and a
    // replaced `torch.no_grad` keep their own behaviour.
    an::without_gradients(torch, state.original_no_grad, [&] {
        const Py_ssize_t count = PyTuple_GET_SIZE(grad_output.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::handle grad = PyTuple_GET_ITEM(grad_output.ptr(), i);
            if (grad.is_none()) continue;
            py::object accum_dtype = qv::get_attr(scorer, QV_NAME("accum_dtype"));
            py::object detached = qv::call_method(grad, QV_NAME("detach"));
            // The conversion comes before the squaring, so the squares have the range of the
            // accumulation dtype: a float16 gradient of 300 squares to 90000, which is beyond
            // float16's maximum of 65504 but fits in float32.
            py::object converted = qv::call_method(detached, QV_NAME("to"), accum_dtype);
            py::object grad_flat = qv::call_method(converted, QV_NAME("view"), py::int_(-1));
            py::object squares = qv::call_method(grad_flat, QV_NAME("pow"), py::int_(2));
            py::object grad_sq = qv::call_method(qv::call_method(squares, QV_NAME("sum")), QV_NAME("cpu"));
            py::object numel = qv::call_method(grad_flat, QV_NAME("numel"));

            py::object gradient_stats = qv::get_attr(scorer, QV_NAME("gradient_stats"));
            py::handle sum_key = QV_NAME("sum_sq_grad");
            py::handle count_key = QV_NAME("count");
            if (!qv::contains(gradient_stats, layer_name))
                qv::set_item(gradient_stats, layer_name, new_record(torch, accum_dtype));
            py::object stats = qv::get_item(gradient_stats, layer_name);
            // The sum is stored before the count, so a failed addition leaves the count as it was.
            an::add_to_item(stats, sum_key, qv::call_method(grad_sq, QV_NAME("to"), accum_dtype));
            an::add_to_item(stats, count_key, numel);
        }
    });
    // Returning None from a full backward hook leaves the gradients that flow on to earlier layers
    // unchanged.
    return py::none();
}

// ---------------------------------------------------------------------------
// LayerOutputSensitivity

py::object init(Call &, py::handle self, py::handle model, py::handle selected_layers, py::handle batch_size,
                py::handle accum_dtype) {
    an::set_scorer_arguments(self, model, selected_layers, batch_size, accum_dtype);
    // The records are created here and `process_data` does not clear them, so a second pass on the
    // same scorer adds to the first one's sums and counts.
    qv::set_attr(self, QV_NAME("gradient_stats"), py::dict());
    qv::set_attr(self, QV_NAME("hooks"), py::list());
    return py::none();
}

py::object register_one_hook(Call &call, py::handle self, py::handle module, py::handle layer_name) {
    an::install_layer_hook(call, self, module, layer_name,
                           {"output_hook(module, grad_input: tuple, grad_output: tuple) -> None", output_hook, nullptr,
                            "LayerOutputSensitivity._register_hooks.<locals>"},
                           QV_NAME("register_full_backward_hook"));
    return py::none();
}

py::object register_hooks(Call &call, py::handle self) {
    // The installer is looked up by name on `self`, so a subclass that overrides `_register_hooks`
    // is respected; the string must stay equal to the method name bound in the class definition
    // below.
    an::register_layer_hooks(call, self, QV_NAME("_register_hooks"));
    return py::none();
}

// The loss of one forward pass: the output's `loss` when it has that attribute,
// whatever its value, else its first element.
py::object loss_of(py::handle outputs) {
    PyObject *loss = nullptr;
    // The lookup gives 1 when found, 0 when missing without raising, and -1 on any other error.
    // The check must precede the test of `found`, because -1 also counts as true while `loss` is
    // still null.
    int found = PyObject_GetOptionalAttr(outputs.ptr(), QV_NAME("loss"), &loss);
    qv::check(found);
    if (found) return py::reinterpret_steal<py::object>(loss);
    return qv::get_item(outputs, py::int_(0));
}

py::object process_data(Call &call, py::handle self, py::handle brennic, py::handle num_samples) {
    // `num_samples` limits batches, not rows: 50 with batches of 4 rows allows 50 backward passes
    // over 200 rows.
    an::hooked_data_pass(call, self, brennic, num_samples, "Error during processing: ",
                         "[cyan]Computing output sensitivities...",
                         [&](py::handle device) {
                             py::object tensor_type = call.global("torch").attr("Tensor");
                             // The captures are by value because this closure outlives the call
                             // that makes it. `device` is only a borrowed handle, kept alive by
                             // `hooked_data_pass` for the length of the loop.
                             return [self, device, tensor_type](py::handle batch) {
                                 an::move_batch_tensors(batch, device, tensor_type);
                                 py::object outputs =
                                     an::call_with_batch(qv::get_attr(self, QV_NAME("model")), batch);
                                 // The backward pass fires the installed hooks, and they alone
                                 // fill `gradient_stats`; nothing is read from the model
                                 // afterwards.
                                 qv::call_method(loss_of(outputs), QV_NAME("backward"));
                             };
                         });
    return py::none();
}

py::object compute_scores(Call &, py::handle self) {
    py::dict scores;
    py::object gradient_stats = qv::get_attr(self, QV_NAME("gradient_stats"));
    for (py::handle item : qv::call_method(gradient_stats, QV_NAME("items"))) {
        py::object layer_name = item[py::int_(0)];
        py::object stats = item[py::int_(1)];
        py::object count = qv::get_item(stats, QV_NAME("count"));
        py::object mean_sq_grad;
        // A zero count arises when the gradients that arrived had no elements; the score is then
        // 0.0 and the division is skipped.
        if (qv::compare(count, py::int_(0), Py_EQ)) {
            mean_sq_grad = py::float_(0.0);
        } else {
            py::object sum_sq_grad = qv::get_item(stats, QV_NAME("sum_sq_grad"));
            // Dividing the totals weights each element equally. Gradients [1, -2, 3] and [2] give
            // 18 / 4 = 4.5, not the average of their separate means, 14 / 3 and 4. `item()` then
            // turns the tensor into a plain Python number.
            py::object quotient = qv::steal(PyNumber_TrueDivide(sum_sq_grad.ptr(), count.ptr()));
            mean_sq_grad = qv::call_method(quotient, QV_NAME("item"));
        }
        py::dict score;
        score["sensitivity"] = mean_sq_grad;
        scores[layer_name] = score;
    }
    return scores;
}

}  // namespace

QV_MODULE(gradient) {
    m.doc("The output-gradient layer scorer.\n"
          "\n"
          "LayerOutputSensitivity rates each selected layer by the mean square of the\n"
          "gradient that reaches its output during backward passes (output gradients,\n"
          "since 4-bit quantised layers allow no weight gradient), keeping per layer only\n"
          "a running sum of squares and an element count. Run as the main program, it\n"
          "scores the layers of a small random model and prints the scores.");
    m.import("torch");
    m.import("torch.nn", "nn");
    m.from("typing", {"List", "Dict", "Any", "Tuple"});
    m.import("logging");
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});
    an::AnalyserState &state = m.state<an::AnalyserState>();
    // This reads the module's `torch`, so it has to follow the import above; the backward hook
    // later compares against the `no_grad` class stored here.
    an::take_tensor_library(m, state);
    state.aten_road = quelvar::aten::choose_road(m);

    // The logger is built from the module's `logging` global, which must already be imported.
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

    // An ordinary import ends here, with the class defined and no model created.
    if (!m.is_main()) return;

    py::dict options;
    // This replaces the constructor's float32 default, so the demonstration converts, squares and
    // sums its gradients in float16.
    options["accum_dtype"] = m.global("torch").attr("float16");
    quelvar::demonstration::run_demonstration(m, "estimator", options);
}
