// quelvar_sdk.fast.train.rank.keelspan: the empirical adapter-rank estimator.
//
// Forward hooks on the selected layers fold a bounded number of output rows per
// layer into running per-feature statistics (count, mean, sum of squared
// deviations), a diagonal view of the output covariance that never holds the
// activations. The participation ratio of the per-feature variances then places
// each layer's rank between the estimator's bounds.
#include "qv/binding.hpp"
#include "quelvar_sdk/fast/train/layer_analysis.hpp"
#include "quelvar_sdk/fast/train/tensor_library_bridge.hpp"
#include "quelvar_sdk/fast/train/rank/adapter_rank.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace {

namespace py = pybind11;
namespace an = quelvar::analyser;
using qv::Call;

// The PyNumber functions return a new reference, which is owned from here on, so the arithmetic
// helpers below can be nested without leaking intermediates.
py::object number_operation(PyObject *result) { return qv::steal(result); }

py::object add(py::handle a, py::handle b) { return number_operation(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return number_operation(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return number_operation(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object divide(py::handle a, py::handle b) { return number_operation(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object square(py::handle a) {
    // None as the third argument means a power without a modulus.
    return number_operation(PyNumber_Power(a.ptr(), py::int_(2).ptr(), Py_None));
}

py::object size_of(py::handle tensor, long dimension) {
    return qv::call_method(tensor, QV_NAME("size"), py::int_(dimension));
}

// A new statistics record for rows like `rows`: zero vectors of its width,
// made on its device and then converted to the accumulation dtype.
py::dict new_record(py::handle rows, py::handle accum_dtype) {
    // The rows must be two-dimensional, samples by features. Their feature count fixes the width
    // of the record, so later batches of the layer need the same width.
    py::object d = size_of(rows, 1);
    py::dict record;
    record[QV_NAME("count")] = py::int_(0);
    record[QV_NAME("mean")] =
        qv::call_method(qv::call_method(rows, QV_NAME("new_zeros"), d), QV_NAME("to"), accum_dtype);
    record[QV_NAME("M2_diag")] =
        qv::call_method(qv::call_method(rows, QV_NAME("new_zeros"), d), QV_NAME("to"), accum_dtype);
    return record;
}

// ---------------------------------------------------------------------------
// Streaming statistics

// The pairwise combination of two (count, mean, sum of squared deviations)
// summaries, per feature; the two sums of squares are added before the
// correction term.
py::object update_stats_diag(Call &, py::handle count, py::handle mean, py::handle M2_diag, py::handle x) {
    // Kept as a Python integer, like the count, so the row totals stay exact whatever the
    // accumulation dtype.
    py::object n = size_of(x, 0);
    py::object batch_mean = qv::call_method_kw(x, QV_NAME("mean"), QV_KEYWORDS("dim"), py::int_(0));
    // The deviations are taken from this batch's own mean; the shift between that mean and the
    // running one is accounted for by the correction term further down.
    py::object batch_m2 = qv::call_method_kw(square(subtract(x, batch_mean)), QV_NAME("sum"), QV_KEYWORDS("dim"),
                                             py::int_(0));
    py::object new_count = add(count, n);
    // With nothing accumulated yet, the batch's own statistics are the answer and the zero vectors
    // of a new record are dropped.
    if (qv::compare(count, py::int_(0), Py_EQ)) return py::make_tuple(new_count, batch_mean, batch_m2);

    // For one feature, rows 0 and 2 give count 2, mean 1, squares 2, and a batch of 4 and 6 gives
    // mean 5, squares 2. Then delta is 4, the new mean (1 * 2 + 5 * 2) / 4 = 3, the factor 2 * 2 /
    // 4 = 1, and the new sum 2 + 2 + 16 * 1 = 20, the same as computing it from 0, 2, 4 and 6 at
    // once.
    py::object delta = subtract(batch_mean, mean);
    py::object new_mean = divide(add(multiply(mean, count), multiply(batch_mean, n)), new_count);
    // On the host, with the integers' true division.
    py::object factor = divide(multiply(count, n), new_count);
    py::object new_m2 = add(add(M2_diag, batch_m2), multiply(square(delta), factor));
    return py::make_tuple(new_count, new_mean, new_m2);
}


py::object update_online_stats(Call &call, py::handle self, py::handle layer_name, py::handle x) {
    py::object n = size_of(x, 0);
    // The mean of zero rows is NaN, and merging it would spoil the layer's statistics for good, so
    // an empty batch is left out before any record is made.
    if (qv::compare(n, py::int_(0), Py_EQ)) return py::none();
    py::object rows = qv::call_method(x, QV_NAME("to"), qv::get_attr(self, QV_NAME("accum_dtype")));
    py::object online_stats = qv::get_attr(self, QV_NAME("online_stats"));
    if (!qv::contains(online_stats, layer_name))
        qv::set_item(online_stats, layer_name, new_record(rows, qv::get_attr(self, QV_NAME("accum_dtype"))));
    py::object stats = qv::get_item(online_stats, layer_name);
    // The merge is looked up in the module's globals at each call, so a replaced update_stats_diag
    // is honoured here; capture_through_aten checks the same global before it bypasses this
    // method.
    py::object merged = qv::call(call.global(QV_NAME("update_stats_diag")), qv::get_item(stats, QV_NAME("count")),
                                 qv::get_item(stats, QV_NAME("mean")), qv::get_item(stats, QV_NAME("M2_diag")),
                                 rows);
    std::vector<py::object> unpacked = qv::unpack(merged, 3);
    py::object &new_count = unpacked[0], &new_mean = unpacked[1], &new_m2 = unpacked[2];
    // The record is written only after the merge has returned, so a merge that raises leaves the
    // previous statistics in place.
    qv::set_item(stats, QV_NAME("count"), new_count);
    qv::set_item(stats, QV_NAME("mean"), new_mean);
    qv::set_item(stats, QV_NAME("M2_diag"), new_m2);
    return py::none();
}

/// What the module keeps when its body runs.
struct KeelspanState : an::AnalyserState {
    // Both objects are kept to be compared by identity: if either the module global or the
    // estimator's method is no longer the one stored here, the hook takes the Python road so that
    // the replacement is called.
    py::object native_merge;   ///< this module instance's own `update_stats_diag`
    py::object native_update;  ///< its class's own `_update_online_stats` function
};

// ---------------------------------------------------------------------------
// The forward hook's road through ATen

#ifdef QUELVAR_HAS_ATEN
namespace aten = quelvar::aten;

// True when `estimator._update_online_stats` is this module's own method.
bool uses_native_update(const KeelspanState &state, py::handle estimator) {
    // A bound method is unpacked to compare its receiver and function. A subclass override has
    // another function, and a plain function set on the instance is no method object at all.
    // PyMethod_Check must come first, since the two macros after it are valid only on method
    // objects.
    py::object bound = qv::get_attr(estimator, QV_NAME("_update_online_stats"));
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == estimator.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == state.native_update.ptr();
}

// `_update_online_stats` with the merge of `update_stats_diag`, on C++ tensors:
// the same operations in the same order, so the same numbers. Records whose
// entries are not plain tensors and integers go through the Python road.
void merge_rows(py::handle estimator, py::handle layer_name, at::Tensor rows, at::ScalarType accum) {
    // Same guard as in update_online_stats: zero rows would bring NaN into the record.
    if (rows.size(0) == 0) return;
    // When the dtype already matches, this conversion returns the same tensor, so x may share
    // memory with the layer's live output and must not be changed in place.
    at::Tensor x = aten::translating_errors([&] { return rows.to(accum); });
    py::object online_stats = qv::get_attr(estimator, QV_NAME("online_stats"));
    if (!qv::contains(online_stats, layer_name))
        qv::set_item(online_stats, layer_name, new_record(aten::wrap(x), qv::get_attr(estimator, QV_NAME("accum_dtype"))));
    py::object stats = qv::get_item(online_stats, layer_name);
    py::object count_object = qv::get_item(stats, QV_NAME("count"));
    py::object mean_object = qv::get_item(stats, QV_NAME("mean"));
    py::object m2_object = qv::get_item(stats, QV_NAME("M2_diag"));
    // Counts stay far below 2**52 in any real pass; beyond that, or for
    // entries of other kinds, the Python road keeps the interpreter's numbers.
    auto count = aten::small_integer(count_object);
    // The mean and the squares are checked only for a non-zero count, because a record with count
    // 0 has its vectors ignored and replaced.
    if (!count || *count < 0 || *count > (int64_t{1} << 52) ||
        (*count != 0 && (!aten::is_plain_tensor(mean_object) || !aten::is_plain_tensor(m2_object)))) {
        // Nothing has been merged at this point, so handing the rows to the Python method counts
        // them once. They are already converted, and its own conversion changes nothing.
        qv::call_method(estimator, QV_NAME("_update_online_stats"), layer_name, aten::wrap(x));
        return;
    }
    const int64_t n = x.size(0);
    const int64_t new_count = *count + n;
    // The integers' true division, on the host.
    const double factor = PyFloat_AsDouble(divide(multiply(count_object, py::int_(n)), py::int_(new_count)).ptr());
    // These point at tensors owned by mean_object and m2_object. The two locals must outlive the
    // computation below, because another thread may replace the record's entries while the
    // interpreter lock is released.
    const at::Tensor *mean = *count == 0 ? nullptr : &aten::tensor_of(mean_object);
    const at::Tensor *m2_diag = *count == 0 ? nullptr : &aten::tensor_of(m2_object);
    auto [new_mean, new_m2] = aten::translating_errors([&] {
        // No Python object may be touched while the lock is released. The guard sits inside the
        // callable, so the lock is held again by the time an exception leaves it.
        py::gil_scoped_release release;
        at::Tensor batch_mean = x.mean({0});
        // sub creates a new tensor, so squaring in place saves an allocation without writing to x.
        at::Tensor batch_m2 = x.sub(batch_mean).pow_(2).sum({0});
        if (*count == 0) return std::make_pair(batch_mean, batch_m2);
        at::Tensor delta = batch_mean.sub(*mean);
        // The out-of-place mul leaves the stored mean as it was; the in-place steps after it work
        // on the fresh copy. If one of them throws, the record still holds matching values.
        at::Tensor merged_mean = mean->mul(*count);
        merged_mean.add_(batch_mean.mul(n)).div_(new_count);
        at::Tensor merged_m2 = m2_diag->add(batch_m2);
        // This is the last use of delta, so it can be overwritten with the correction term.
        merged_m2.add_(delta.pow_(2).mul_(factor));
        return std::make_pair(merged_mean, merged_m2);
    });
    qv::set_item(stats, QV_NAME("count"), py::int_(new_count));
    qv::set_item(stats, QV_NAME("mean"), aten::wrap(new_mean));
    qv::set_item(stats, QV_NAME("M2_diag"), aten::wrap(new_m2));
}

// The whole hook on C++ tensors, for a plain output tensor under the library's
// own no-grad mode, this module's merge and an unreplaced update method; false
// when it does not apply and nothing was done.
bool capture_through_aten(const Call &call, py::handle estimator, py::handle layer_name, py::handle output_tensor,
                          py::handle torch) {
    const KeelspanState &state = call.state<KeelspanState>();
    // The checks from here to the accumulation dtype come before any change to the estimator, so
    // returning false lets hook_fn start over on the Python road with nothing counted twice.
    if (!state.aten_road || !aten::is_plain_tensor(output_tensor)) return false;
    if (!qv::get_attr(torch, QV_NAME("no_grad")).is(state.original_no_grad)) return false;
    if (!aten::without_function_modes(torch)) return false;
    if (!call.global(QV_NAME("update_stats_diag")).is(state.native_merge) || !uses_native_update(state, estimator))
        return false;
    auto accum = aten::scalar_type_of(qv::get_attr(estimator, QV_NAME("accum_dtype")), state.dtype_class);
    // An accum_dtype that does not map to a tensor scalar type is left to the Python road.
    if (!accum) return false;

    // Stays in force until the function returns, so it covers the merge as well as the reshaping.
    at::NoGradGuard no_grad;
    at::Tensor rows = aten::translating_errors([&] {
        py::gil_scoped_release release;
        at::Tensor output = aten::tensor_of(output_tensor);
        // Every dimension but the last is folded into rows: an output of shape (2, 5, 8) becomes
        // 10 rows of 8 features, so each position counts as one sample.
        if (output.dim() > 2) output = output.view({-1, output.size(-1)});
        return output.detach().to(at::kFloat);
    });
    py::object online_stats = qv::get_attr(estimator, QV_NAME("online_stats"));
    // The record is made before the bound is tested, so a reached layer has an entry even when no
    // row of it is accepted.
    if (!qv::contains(online_stats, layer_name))
        qv::set_item(online_stats, layer_name,
                     aten::translating_errors([&] {
                         return new_record(aten::wrap(rows), qv::get_attr(estimator, QV_NAME("accum_dtype")));
                     }));
    py::object stats = qv::get_item(online_stats, layer_name);
    py::object max_activations = qv::get_attr(estimator, QV_NAME("max_activations"));
    py::object count = qv::get_item(stats, QV_NAME("count"));
    // True means the batch is dealt with: a full layer needs no more work, and false would send
    // the hook down the Python road to find the same.
    if (qv::compare(count, max_activations, Py_GE)) return true;
    py::object available = subtract(max_activations, count);
    py::object row_count = py::int_(rows.size(0));
    // With a bound of 10000, a count of 9900 and 512 rows, 100 rows are kept and the count ends at
    // exactly 10000; later batches then stop at the test above.
    if (qv::compare(row_count, available, Py_GT)) {
        // The one batch that crosses the bound: its rows are drawn at random,
        // through the library's Python `randperm` as the Python road does.
        py::object permutation = qv::call_method(torch, QV_NAME("randperm"), row_count);
        py::object first = qv::steal(PySlice_New(nullptr, available.ptr(), nullptr));
        py::object kept = qv::get_item(aten::wrap(rows), qv::get_item(permutation, first));
        // Indexing went through Python and may have produced another kind of tensor. The drawn
        // rows are then passed to the Python method, and the result is still true, since a second
        // attempt would draw again.
        if (!aten::is_plain_tensor(kept)) {
            qv::call_method(estimator, QV_NAME("_update_online_stats"), layer_name, kept);
            return true;
        }
        rows = aten::tensor_of(kept);
    }
    merge_rows(estimator, layer_name, rows, *accum);
    return true;
}
#endif

// ---------------------------------------------------------------------------
// The forward hook

// Bound to (estimator, layer path) through the function's data, so the model's
// hook table reaches the estimator only through objects the collector can see.
py::object hook_fn(Call &call, [[maybe_unused]] py::handle module, [[maybe_unused]] py::handle _input,
                   py::handle output) {
    auto [estimator, layer_name] = call.data<2>();
    // Layers that return a tuple are measured by its first element.
    py::object output_tensor = PyTuple_Check(output.ptr()) ? qv::get_item(output, py::int_(0))
                                                           : py::reinterpret_borrow<py::object>(output);
    py::object torch = call.global(QV_NAME("torch"));
#ifdef QUELVAR_HAS_ATEN
    if (capture_through_aten(call, estimator, layer_name, output_tensor, torch)) return py::none();
#endif
    // The steps below mirror capture_through_aten, so a change to the reshaping, the bound or the
    // sampling has to be made in both for the two roads to agree.
    an::without_gradients(torch, call.state<KeelspanState>().original_no_grad, [&] {
        py::object dimensions = qv::call_method(output_tensor, QV_NAME("dim"));
        if (qv::compare(dimensions, py::int_(2), Py_GT)) {
            py::object features = size_of(output_tensor, -1);
            output_tensor = qv::call_method(output_tensor, QV_NAME("view"), py::int_(-1), features);
        }
        // float32 is the working type for the rows; update_online_stats converts them to
        // accum_dtype before they are summed.
        output_tensor = qv::call_method(qv::call_method(output_tensor, QV_NAME("detach")), QV_NAME("float"));

        py::object online_stats = qv::get_attr(estimator, QV_NAME("online_stats"));
        if (!qv::contains(online_stats, layer_name))
            qv::set_item(online_stats, layer_name,
                         new_record(output_tensor, qv::get_attr(estimator, QV_NAME("accum_dtype"))));
        py::object stats = qv::get_item(online_stats, layer_name);
        py::object max_activations = qv::get_attr(estimator, QV_NAME("max_activations"));
        py::object count = qv::get_item(stats, QV_NAME("count"));
        // This leaves only the callable; the hook itself still returns None, which tells PyTorch
        // to keep the layer's output.
        if (qv::compare(count, max_activations, Py_GE)) return;
        py::object available = subtract(max_activations, count);
        py::object rows = size_of(output_tensor, 0);
        if (qv::compare(rows, available, Py_GT)) {
            // Only the batch that crosses the bound is subsampled, at random.
            py::object permutation = qv::call_method(torch, QV_NAME("randperm"), rows);
            // Taking the first `available` entries of a random permutation draws that many
            // distinct rows.
            py::object first = qv::steal(PySlice_New(nullptr, available.ptr(), nullptr));
            py::object indices = qv::get_item(permutation, first);
            output_tensor = qv::get_item(output_tensor, indices);
        }
        // Called by name on the estimator, so a replaced or overridden update method receives the
        // rows.
        qv::call_method(estimator, QV_NAME("_update_online_stats"), layer_name, output_tensor);
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// EmpiricalRankEstimator4Bit

py::object init(Call &, py::handle self, py::handle model, py::handle selected_layers, py::handle min_rank,
                py::handle max_rank, py::handle max_activations, py::handle accum_dtype) {
    qv::set_attr(self, QV_NAME("model"), model);
    qv::set_attr(self, QV_NAME("selected_layers"), selected_layers);
    qv::set_attr(self, QV_NAME("min_rank"), min_rank);
    qv::set_attr(self, QV_NAME("max_rank"), max_rank);
    // The bound applies to rows per layer, not to batches or samples: one sample with 100
    // positions uses up 100 of it.
    qv::set_attr(self, QV_NAME("max_activations"), max_activations);
    qv::set_attr(self, QV_NAME("accum_dtype"), accum_dtype);
    // Starts empty and is filled by the hooks, so estimate_rank covers the layers that actually
    // ran rather than all selected ones.
    qv::set_attr(self, QV_NAME("online_stats"), py::dict());
    qv::set_attr(self, QV_NAME("hooks"), py::list());
    return py::none();
}

py::object register_one_hook(Call &call, py::handle self, py::handle module, py::handle layer_name) {
    an::install_layer_hook(call, self, module, layer_name,
                           {"hook_fn(module, _input, output)", hook_fn, nullptr,
                            "EmpiricalRankEstimator4Bit._register_hooks.<locals>"},
                           QV_NAME("register_forward_hook"));
    return py::none();
}

// Installs the hooks of all selected layers, whereas the Python method `_register_hooks`, named
// here, handles a single one.
py::object register_hooks(Call &call, py::handle self) {
    an::register_layer_hooks(call, self, QV_NAME("_register_hooks"));
    return py::none();
}

py::object process_data(Call &call, py::handle self, py::handle brennic, py::handle num_samples) {
    an::hooked_data_pass(call, self, brennic, num_samples, "Error during data processing: ",
                         "[cyan]Collecting activation patterns...",
                         [&](py::handle device) {
                             py::object torch = call.global("torch");
                             py::object tensor_type = torch.attr("Tensor");
                             // The step is returned and runs after this callable's locals are
                             // gone, so it captures by value; torch and the tensor type are held
                             // as owned references for the whole pass.
                             return [self, device, torch, tensor_type](py::handle batch) {
                                 // The move comes first because the forward pass below receives
                                 // this same batch object.
                                 an::move_batch_tensors(batch, device, tensor_type);
                                 qv::with(qv::call_method(torch, QV_NAME("no_grad")), [&](py::object) {
                                     an::call_with_batch(qv::get_attr(self, QV_NAME("model")), batch);
                                 });
                             };
                         });
    return py::none();
}

// Turns one layer's record into a rank. The participation ratio is the squared sum of the
// variances over the sum of their squares: four equal variances give 16 / 4 = 4, a single non-zero
// one gives 1. Divided by the 4 features, these are ratios of 1 and 0.25.
py::object analyze_online_stats(Call &call, py::handle self, py::handle stats, py::handle eps) {
    py::object count = qv::get_item(stats, QV_NAME("count"));
    // The variance below divides by count - 1, so a single row would mean a division by zero. The
    // None returned here makes estimate_rank leave the layer out.
    if (qv::compare(count, py::int_(2), Py_LT)) {
        call.global("logger").attr("warning")("Not enough samples for analysis.");
        return py::none();
    }
    py::object variance = divide(qv::get_item(stats, QV_NAME("M2_diag")), subtract(count, py::int_(1)));
    py::object d = size_of(variance, 0);
    py::object trace_var = qv::call_method(variance, QV_NAME("sum"));
    py::object trace_var2 = qv::call_method(square(variance), QV_NAME("sum"));
    // eps keeps the quotient defined when all variances are zero; the ratio is then 0 and the rank
    // falls to min_rank. item() brings the result to the host as a Python number.
    py::object participation_ratio =
        qv::call_method(divide(square(trace_var), add(trace_var2, eps)), QV_NAME("item"));
    py::object ratio = divide(participation_ratio, d);

    // PyLong_AsDouble accepts only Python integers, so a float given as a bound raises a TypeError
    // here. Since -1.0 can also be a real value, the error indicator is consulted each time.
    double min_rank = PyLong_AsDouble(qv::get_attr(self, QV_NAME("min_rank")).ptr());
    if (min_rank == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double max_rank = PyLong_AsDouble(qv::get_attr(self, QV_NAME("max_rank")).ptr());
    if (max_rank == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double ratio_value = PyFloat_AsDouble(ratio.ptr());
    if (ratio_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // With the default bounds 4 and 128, a ratio of 0.25 gives 4 + 0.25 * 124 = 35. Halves go to
    // the even neighbour: bounds 4 and 9 with a ratio of 0.5 give 6.5, which becomes 6.
    double rank_value = quelvar::rank::interpolated_rank(min_rank, max_rank, ratio_value);
    // Not-a-number and infinity fail here with the interpreter's own errors.
    py::object recommended_rank =
        qv::steal(PyLong_FromDouble(quelvar::rank::round_half_even(rank_value)));

    py::dict result;
    result["recommended_rank"] = recommended_rank;
    result["keelspan"] = participation_ratio;
    result["effective_dim_ratio"] = ratio;
    result["rank_90"] = recommended_rank;
    result["rank_95"] = recommended_rank;
    result["rank_99"] = recommended_rank;
    result["eigenvalue_decay"] = py::float_(1.0);
    return result;
}

py::object estimate_rank(Call &call, py::handle self) {
    py::object online_stats = qv::get_attr(self, QV_NAME("online_stats"));
    py::dict layer_results;
    qv::with(an::make_progress(call), [&](py::object progress) {
        py::object record_count = py::int_(qv::length(online_stats));
        py::object task = an::add_task(progress, "[cyan]Compute effective adapter size...", record_count);
        for (py::handle item : qv::call_method(online_stats, QV_NAME("items"))) {
            py::object layer_name = item[py::int_(0)];
            // No eps is passed, so the method's declared default of 1e-8 applies.
            py::object result = qv::call_method(self, QV_NAME("_analyze_online_stats"), item[py::int_(1)]);
            // Layers with too few rows are missing from the result and from the global figures,
            // though they still advance the progress line.
            if (!result.is_none()) layer_results[layer_name] = result;
            qv::call_method_kw(progress, QV_NAME("update"), QV_KEYWORDS("advance"), task, py::int_(1));
        }
        py::object completed = py::int_(qv::length(online_stats));
        qv::call_method_kw(progress, QV_NAME("update"), QV_KEYWORDS("completed"), task, completed);
    });

    // NumPy's max and min raise on an empty list, so the case without a usable layer ends here
    // with an empty dictionary, which callers have to expect.
    if (layer_results.empty()) {
        call.global("logger").attr("error")("No valid layer results found for rank estimation.");
        return py::dict();
    }
    py::list dim_ratios, recommended_ranks;
    for (auto item : layer_results) {
        // Both lists are filled in one loop from the same results, one entry per analysed layer.
        dim_ratios.append(qv::get_item(item.second, QV_NAME("effective_dim_ratio")));
        recommended_ranks.append(qv::get_item(item.second, QV_NAME("recommended_rank")));
    }
    py::object np = call.global("np");
    py::object builtins_int = call.global("int"), builtins_float = call.global("float");
    py::dict global_stats;
    // The median of the ranks is truncated toward zero: 10.5 gives 10.
    global_stats["recommended_rank"] = builtins_int(np.attr("median")(recommended_ranks));
    // A plain mean: each layer weighs the same, however many rows or features it contributed.
    global_stats["avg_dim_ratio"] = builtins_float(np.attr("mean")(dim_ratios));
    global_stats["max_dim_ratio"] = builtins_float(np.attr("max")(dim_ratios));
    global_stats["min_dim_ratio"] = builtins_float(np.attr("min")(dim_ratios));
    global_stats["num_layers"] = py::int_(static_cast<Py_ssize_t>(layer_results.size()) - 1);
    global_stats["layers"] = layer_results;
    return global_stats;
}

}  // namespace

QV_MODULE(keelspan) {
    m.doc("The empirical adapter-rank estimator.\n"
          "\n"
          "EmpiricalRankEstimator's forward hooks fold a bounded number of output rows per\n"
          "layer into running per-feature statistics (count, mean, sum of squared\n"
          "deviations); the participation ratio of the per-feature variances then places\n"
          "each layer's rank between the estimator's bounds.");
    m.import("torch");
    m.import("numpy", "np");
    m.import("logging");
    m.from("rich.progress", {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"});
    // The state belongs to this module instance, and the hook reads it back through call.state, so
    // it has to be filled in before the module body ends.
    KeelspanState &state = m.state<KeelspanState>();
    an::take_tensor_library(m, state);

    an::bind_module_logger(m);

    // The function object is kept because its identity is stored below as the mark of an
    // unreplaced merge.
    py::object merge = m.def("update_stats_diag(count: int, mean, M2_diag, x)", update_stats_diag,
                             "Merges a batch of rows into per-feature count, mean and sum of squared deviations.");

    py::object estimator_class = m.class_("EmpiricalRankEstimator4Bit")
        .doc("Empirical estimator of the adapter rank that selected layers need, from their activation "
             "patterns. Computed online from a diagonal covariance approximation (per-feature variances "
             "only), so the activations are never held in memory.")
        .method("__init__(self, model, selected_layers: list, min_rank: int = 4, max_rank: int = 128, "
                "max_activations: int = 10000, accum_dtype=torch.float32)",
                init)
        .method("_get_module(self, name: str)", an::get_module_method)
        .method("_update_online_stats(self, layer_name: str, x)", update_online_stats)
        .method("_register_hooks(self, module, layer_name: str)", register_one_hook)
        .method("register_hooks(self)", register_hooks)
        .method("remove_hooks(self)", an::remove_hooks_method)
        .method("process_data(self, brennic, num_samples: int) -> None", process_data)
        .method("_analyze_online_stats(self, stats: Dict[str, Any], eps: float = 1e-8)", analyze_online_stats)
        .method("estimate_rank(self) -> Dict[str, Any]", estimate_rank)
        .build();

    state.native_merge = merge;
    // Taken from the class dictionary to get the function exactly as stored there, which is the
    // object PyMethod_GET_FUNCTION yields for a bound method in uses_native_update.
    state.native_update = estimator_class.attr("__dict__")["_update_online_stats"];
    state.aten_road = quelvar::aten::choose_road(m);
}
