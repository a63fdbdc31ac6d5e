// The hooked data pass the layer analysers (the scorers and the rank
// estimator) share: gradient switching, layer path resolution, hook
// installation and removal, the per-batch device move, the guarded batch loop
// and the module logger.
//
// The analysers' hooks run once per hooked layer per batch, so every call they
// make goes through the binding layer's vectorcall helpers with interned names
// instead of building bound methods and argument tuples.
#pragma once

#include "qv/binding.hpp"
#include "qv/console.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace quelvar::analyser {

namespace py = pybind11;

/// `a += b` on an item: read, add in place, store back, as the statement does.
inline void add_to_item(py::handle mapping, py::handle key, py::handle amount) {
    py::object current = qv::get_item(mapping, key);
    qv::set_item(mapping, key, qv::steal(PyNumber_InPlaceAdd(current.ptr(), amount.ptr())));
}

// ---------------------------------------------------------------------------
// Gradients

/// `with torch.no_grad():` for the hooks. When `torch.no_grad` is still the
/// tensor library's own class, switching the grad mode directly does exactly
/// what entering and leaving it does, without making a context object per call.
class NoGradScope {
public:
    /// `original_no_grad` is the library's own class, from the module's state.
    NoGradScope(py::handle torch, py::handle original_no_grad) {
        py::object no_grad = qv::get_attr(torch, QV_NAME("no_grad"));
        if (no_grad.is(original_no_grad)) {
            py::object grad_functions = qv::get_attr(torch, QV_NAME("_C"));
            py::object enabled = qv::call_method(grad_functions, QV_NAME("is_grad_enabled"));
            if (enabled.ptr() == Py_True) {
                qv::call_method(grad_functions, QV_NAME("_set_grad_enabled"), Py_False);
                switched_ = grad_functions;
            }
        } else {
            scope_ = std::make_unique<qv::With>(qv::call(no_grad));
        }
    }
    void close() {
        if (scope_) {
            std::unique_ptr<qv::With> scope = std::move(scope_);
            scope->exit();
        } else if (switched_) {
            py::object grad_functions = std::move(switched_);
            qv::call_method(grad_functions, QV_NAME("_set_grad_enabled"), Py_True);
        }
    }
    bool close_with(py::error_already_set &error) {
        if (scope_) {
            std::unique_ptr<qv::With> scope = std::move(scope_);
            return scope->exit_with(error);
        }
        close();
        return false;
    }
    ~NoGradScope() {
        if (switched_) {
            PyObject *saved = PyErr_GetRaisedException();
            PyObject *result = PyObject_CallMethod(switched_.ptr(), "_set_grad_enabled", "O", Py_True);
            Py_XDECREF(result);
            if (!result) PyErr_Clear();
            PyErr_SetRaisedException(saved);
        }
    }

private:
    std::unique_ptr<qv::With> scope_;
    py::object switched_;
};

/// Runs `body` with gradients off, as `with torch.no_grad():` does.
template <typename Block>
auto without_gradients(py::handle torch, py::handle original_no_grad, Block &&body) {
    NoGradScope scope(torch, original_no_grad);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            scope.close();
        } else {
            auto result = body();
            scope.close();
            return result;
        }
    } catch (py::error_already_set &error) {
        scope.close_with(error);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Layers, devices and batches

/// Follows a dotted layer path from `model`, one attribute per segment; numeric
/// segments are attribute names like any other, and an empty segment fails as
/// a missing attribute does. The path is split as Python text, so every
/// segment is looked up as the caller wrote it, whatever characters it holds.
inline py::object resolve_layer_path(py::handle model, py::handle path) {
    py::object segments = qv::steal(PyUnicode_Split(path.ptr(), QV_NAME("."), -1));
    py::object current = py::reinterpret_borrow<py::object>(model);
    for (py::handle segment : segments) current = qv::steal(PyObject_GetAttr(current.ptr(), segment.ptr()));
    return current;
}

/// The device of the first parameter that `model.parameters()` yields; a model
/// without parameters raises StopIteration, as `next()` does.
inline py::object first_parameter_device(py::handle model) {
    py::object parameters = qv::call_method(model, QV_NAME("parameters"));
    py::object iterator = qv::steal(PyObject_GetIter(parameters.ptr()));
    PyObject *first = PyIter_Next(iterator.ptr());
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return qv::get_attr(py::reinterpret_steal<py::object>(first), QV_NAME("device"));
}

/// Replaces every top-level tensor of the batch, in place, by its copy on `device`.
inline void move_batch_tensors(py::handle batch, py::handle device, py::handle tensor_type) {
    py::object items = qv::call_method(batch, QV_NAME("items"));
    py::object iterator = qv::steal(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        py::object key, value;
        if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
            key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
            value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
        } else {
            key = qv::get_item(pair, py::int_(0));
            value = qv::get_item(pair, py::int_(1));
        }
        if (!qv::is_instance(value, tensor_type)) continue;
        py::object moved = qv::call_method_kw(value, QV_NAME("to"), QV_KEYWORDS("non_blocking"), device, Py_True);
        qv::set_item(batch, key, moved);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// `model(**batch)`.
inline py::object call_with_batch(py::handle model, py::handle batch) {
    py::dict keywords;
    qv::check(PyDict_Update(keywords.ptr(), batch.ptr()));
    py::tuple no_positional(0);
    return qv::steal(PyObject_Call(model.ptr(), no_positional.ptr(), keywords.ptr()));
}

/// The analysers' progress line: a fresh rich `Progress` with the four columns.
inline py::object make_progress(const qv::Call &call) {
    py::object text_column = call.global("TextColumn")("[progress.description]{task.description}");
    return call.global("Progress")(text_column, call.global("BarColumn")(), call.global("TaskProgressColumn")(),
                                   call.global("TimeRemainingColumn")());
}

/// The fields the hooked scorers' constructors set first, in this order, from
/// their shared parameters.
inline void set_scorer_arguments(py::handle self, py::handle model, py::handle selected_layers, py::handle batch_size,
                                 py::handle accum_dtype) {
    qv::set_attr(self, QV_NAME("model"), model);
    qv::set_attr(self, QV_NAME("selected_layers"), selected_layers);
    qv::set_attr(self, QV_NAME("batch_size"), batch_size);
    qv::set_attr(self, QV_NAME("accum_dtype"), accum_dtype);
}

/// The body of `_get_module(self, name)`: the layer `name` names, followed
/// from `self.model`.
inline py::object get_module_method(qv::Call &, py::handle self, py::handle name) {
    return resolve_layer_path(qv::get_attr(self, QV_NAME("model")), name);
}

/// The body of a hook installer `(self, module, layer_name)`: makes the hook
/// `hook` describes, bound to (self, layer path) through its data so the
/// model's hook table reaches the analyser only through objects the collector
/// can see, registers it through `module.<registrar>` and keeps the handle in
/// `self.hooks`.
inline void install_layer_hook(const qv::Call &call, py::handle self, py::handle module, py::handle layer_name,
                               const qv::FunctionSpec &hook, PyObject *registrar) {
    py::object function = qv::make_function(hook, call.globals(), py::make_tuple(self, layer_name));
    py::object handle = qv::call_method(module, registrar, function);
    qv::call_method(qv::get_attr(self, QV_NAME("hooks")), QV_NAME("append"), handle);
}

/// Hooks every path of `self.selected_layers` through `self._get_module` and
/// the class's own installer method; a path that does not resolve (or names
/// something that cannot be hooked) is logged through the module's logger and
/// skipped, any other error propagates.
inline void register_layer_hooks(const qv::Call &call, py::handle self, PyObject *installer_name) {
    py::object selected_layers = qv::get_attr(self, QV_NAME("selected_layers"));
    py::object iterator = qv::steal(PyObject_GetIter(selected_layers.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object layer_name = py::reinterpret_steal<py::object>(raw);
        try {
            py::object module = qv::call_method(self, QV_NAME("_get_module"), layer_name);
            qv::call_method(self, installer_name, module, layer_name);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_AttributeError)) throw;
            py::object message = qv::join(
                {py::str("Error registering hook for "), qv::text(layer_name), qv::error_line(": ", error)});
            qv::call_method(call.global("logger"), QV_NAME("error"), message);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// Calls `remove()` on every handle of `self.hooks`, then empties the list in place.
inline void remove_layer_hooks(py::handle self) {
    py::object hooks = qv::get_attr(self, QV_NAME("hooks"));
    py::object iterator = qv::steal(PyObject_GetIter(hooks.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object handle = py::reinterpret_steal<py::object>(raw);
        qv::call_method(handle, QV_NAME("remove"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    qv::call_method(hooks, QV_NAME("clear"));
}

/// The body of `remove_hooks(self)`.
inline py::object remove_hooks_method(qv::Call &, py::handle self) {
    remove_layer_hooks(self);
    return py::none();
}

/// The guarded part of a data pass: `body` runs in `try`; an ordinary error is
/// logged once as `prefix` and its text and raised again unchanged; the hooks
/// are removed in every case. An error of the clean-up replaces the one in
/// flight, with it as its context, as `finally` does.
template <typename Block>
void guarded_pass(const qv::Call &call, py::handle self, const char *prefix, Block &&body) {
    qv::finally(
        [&] {
            qv::try_except(body, [&](const py::error_already_set &error) {
                qv::call_method(call.global("logger"), QV_NAME("error"), qv::error_line(prefix, error));
                throw;
            });
        },
        [&] { qv::call_method(self, QV_NAME("remove_hooks")); });
}

/// The batch loop every data pass shares: stops once `budget` batches were
/// processed (the batch drawn then is dropped), runs `process(batch)` and
/// advances the progress task by 1 per processed batch.
template <typename Process>
void for_each_batch(py::handle brennic, long long budget, py::handle progress, py::handle task, Process &&process) {
    py::object iterator = qv::steal(PyObject_GetIter(brennic.ptr()));
    long long samples_processed = 0;
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object batch = py::reinterpret_steal<py::object>(raw);
        if (samples_processed >= budget) break;
        process(batch);
        ++samples_processed;
        qv::call_method_kw(progress, QV_NAME("update"), QV_KEYWORDS("advance"), task, py::int_(1));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// `progress.add_task(description, total=total)`.
inline py::object add_task(py::handle progress, const char *description, py::handle total) {
    return qv::call_method_kw(progress, QV_NAME("add_task"), QV_KEYWORDS("total"), py::str(description), total);
}

/// The body of a hooked analyser's `process_data(self, brennic, num_samples)`:
/// registers the hooks, finds the model's device, then, guarded as
/// `guarded_pass` guards with `error_prefix`, runs the batch loop under a
/// progress line with one task of `description`. `prepare(device)` runs once
/// the task is added and returns what each batch is handed to.
template <typename Prepare>
void hooked_data_pass(const qv::Call &call, py::handle self, py::handle brennic, py::handle num_samples,
                      const char *error_prefix, const char *description, Prepare &&prepare) {
    qv::call_method(self, QV_NAME("register_hooks"));
    py::object device = first_parameter_device(qv::get_attr(self, QV_NAME("model")));
    const long long budget = qv::clamped_integer(num_samples);

    guarded_pass(call, self, error_prefix, [&] {
        qv::with(make_progress(call), [&](const py::object &progress) {
            py::object task = add_task(progress, description, num_samples);
            auto process = prepare(py::handle(device));
            for_each_batch(brennic, budget, progress, task, process);
        });
    });
}

// ---------------------------------------------------------------------------
// Module initialisation

/// What an analyser module takes from the tensor library when its body runs.
struct AnalyserState {
    /// The library's own `no_grad` class, from the module that defines it, so
    /// a replaced `torch.no_grad` is told apart.
    py::object original_no_grad;
    /// The class of the library's dtype objects.
    py::object dtype_class;
    /// Whether the hooks may take the direct ATen road: it was built, and for
    /// the torch release that is running.
    bool aten_road = false;
};

/// Fills an analyser's state from the module's `torch`.
inline void take_tensor_library(qv::Module &m, AnalyserState &state) {
    state.original_no_grad = py::module_::import("torch.autograd.grad_mode").attr("no_grad");
    state.dtype_class = py::type::of(m.global("torch").attr("float32"));
}

/// `logging.basicConfig(level=logging.INFO)` and the module's `logger`, as
/// every analyser module that logs sets them up when it is imported.
inline void bind_module_logger(qv::Module &m) {
    py::object logging = m.global("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
    m.bind("logger", logging.attr("getLogger")(m.name()));
}

}  // namespace quelvar::analyser
