// What the layer analysers (the scorers and the rank estimator) share: fast
// calls into the tensor library, the `with` statement, layer path resolution,
// hook installation and removal, the per-batch device move, the guarded data
// pass and the module logger.
//
// The analysers' hooks run once per hooked layer per batch, so every call they
// make goes straight through vectorcall with interned names instead of building
// bound methods and argument tuples.
#pragma once

#include "qv/binding.hpp"

#include <climits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quelvar::analyser {

namespace py = pybind11;

/// An interned name made once per process at its first use.
#define QUELVAR_INTERNED(text)                                          \
    ([]() -> PyObject * {                                               \
        static PyObject *interned = PyUnicode_InternFromString(text);   \
        return interned;                                                \
    }())

/// The keyword-name tuple of a call with one keyword argument, made once per
/// process at its first use.
#define QUELVAR_KEYWORD(text)                                           \
    ([]() -> PyObject * {                                               \
        static PyObject *names = PyTuple_Pack(1, QUELVAR_INTERNED(text)); \
        return names;                                                   \
    }())

inline py::object steal_or_throw(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// `self.name(*positional, **keywords)`; the last arguments, one per name in
/// `keyword_names`, are the keyword values.
template <typename... Arguments>
py::object call_method_kw(py::handle self, PyObject *name, PyObject *keyword_names, Arguments &&...arguments) {
    PyObject *stack[] = {self.ptr(), py::handle(arguments).ptr()...};
    std::size_t positional = sizeof...(Arguments) + 1 - (keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
    return steal_or_throw(PyObject_VectorcallMethod(name, stack, positional, keyword_names));
}

/// `self.name(*arguments)`.
template <typename... Arguments>
py::object call_method(py::handle self, PyObject *name, Arguments &&...arguments) {
    return call_method_kw(self, name, nullptr, std::forward<Arguments>(arguments)...);
}

/// `callable(*arguments)`.
template <typename... Arguments>
py::object call(py::handle callable, Arguments &&...arguments) {
    PyObject *stack[] = {nullptr, py::handle(arguments).ptr()...};
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                              sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::object get_attr(py::handle object, PyObject *name) {
    return steal_or_throw(PyObject_GetAttr(object.ptr(), name));
}

inline void set_attr(py::handle object, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

inline py::object get_item(py::handle mapping, py::handle key) {
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

inline bool is_instance(py::handle object, py::handle type) {
    int result = PyObject_IsInstance(object.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool compare(py::handle left, py::handle right, int operation) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), operation);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

/// `a += b` on an item: read, add in place, store back, as the statement does.
inline void add_to_item(py::handle mapping, py::handle key, py::handle amount) {
    py::object current = get_item(mapping, key);
    set_item(mapping, key, steal_or_throw(PyNumber_InPlaceAdd(current.ptr(), amount.ptr())));
}

/// A batch budget as a C++ number: budgets beyond the range clamp, which keeps
/// every comparison with a count of processed batches as Python would make it.
inline long long budget_of(py::handle number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return value;
}

// ---------------------------------------------------------------------------
// The `with` statement

/// Enters a context manager as `with` does and leaves it on every exit.
class ContextScope {
public:
    ContextScope(const ContextScope &) = delete;
    ContextScope &operator=(const ContextScope &) = delete;

    explicit ContextScope(py::handle manager)
        : manager_(py::reinterpret_borrow<py::object>(manager)) {
        exit_ = steal_or_throw(lookup_exit(manager_));
        value_ = call_method(manager_, QUELVAR_INTERNED("__enter__"));
    }
    /// What `__enter__` returned: the `as` target.
    py::object value() const { return value_; }
    /// Leaves normally: `__exit__(None, None, None)`.
    void close() {
        py::object exit = std::move(exit_);
        call(exit, Py_None, Py_None, Py_None);
    }
    /// Leaves with the error in flight; true when the manager swallowed it.
    bool close_with(py::error_already_set &error) {
        py::object exit = std::move(exit_);
        // An error raised in C has no traceback yet: `__exit__` then gets None.
        py::handle type = error.type(), value = error.value(), traceback = error.trace();
        if (!traceback) traceback = Py_None;
        py::object swallowed = call(exit, type, value, traceback);
        int truth = PyObject_IsTrue(swallowed.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth == 1;
    }
    ~ContextScope() {
        // Only reached without close() when a C++ exception that is no Python
        // error unwinds; leave the manager as an error would.
        if (exit_) {
            PyObject *saved = PyErr_GetRaisedException();
            PyObject *result = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
            Py_XDECREF(result);
            if (!result) PyErr_Clear();
            PyErr_SetRaisedException(saved);
        }
    }

private:
    static PyObject *lookup_exit(const py::object &manager) {
        // `with` looks `__exit__` up on the type, before entering.
        PyObject *exit = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())),
                                          QUELVAR_INTERNED("__exit__"));
        if (!exit) return nullptr;
        PyObject *bound = PyObject_CallMethod(exit, "__get__", "OO", manager.ptr(),
                                              reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
        Py_DECREF(exit);
        return bound;
    }

    py::object manager_;
    py::object exit_;
    py::object value_;
};

/// Runs `body` inside `with manager as value:`.
template <typename Body>
void with(py::handle manager, Body &&body) {
    ContextScope scope(manager);
    try {
        body(scope.value());
    } catch (py::error_already_set &error) {
        if (!scope.close_with(error)) throw;
        return;
    }
    scope.close();
}

/// `with torch.no_grad():` for the hooks. When `torch.no_grad` is still the
/// tensor library's own class, switching the grad mode directly does exactly
/// what entering and leaving it does, without making a context object per call.
class NoGradScope {
public:
    explicit NoGradScope(py::handle torch) {
        py::object no_grad = get_attr(torch, QUELVAR_INTERNED("no_grad"));
        if (no_grad.ptr() == original_no_grad()) {
            py::object grad_functions = get_attr(torch, QUELVAR_INTERNED("_C"));
            py::object enabled = call_method(grad_functions, QUELVAR_INTERNED("is_grad_enabled"));
            if (enabled.ptr() == Py_True) {
                call_method(grad_functions, QUELVAR_INTERNED("_set_grad_enabled"), Py_False);
                switched_ = grad_functions;
            }
        } else {
            scope_ = std::make_unique<ContextScope>(call(no_grad));
        }
    }
    void close() {
        if (scope_) {
            std::unique_ptr<ContextScope> scope = std::move(scope_);
            scope->close();
        } else if (switched_) {
            py::object grad_functions = std::move(switched_);
            call_method(grad_functions, QUELVAR_INTERNED("_set_grad_enabled"), Py_True);
        }
    }
    bool close_with(py::error_already_set &error) {
        if (scope_) {
            std::unique_ptr<ContextScope> scope = std::move(scope_);
            return scope->close_with(error);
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

    /// The tensor library's own `no_grad` class, taken from the module that
    /// defines it (a replaced `torch.no_grad` is then told apart); a module
    /// asks once, when it is imported.
    static PyObject *original_no_grad() {
        static PyObject *original = [] {
            PyObject *grad_mode = PyImport_ImportModule("torch.autograd.grad_mode");
            PyObject *no_grad = grad_mode ? PyObject_GetAttrString(grad_mode, "no_grad") : nullptr;
            Py_XDECREF(grad_mode);
            if (!no_grad) throw py::error_already_set();
            return no_grad;
        }();
        return original;
    }

private:
    std::unique_ptr<ContextScope> scope_;
    py::object switched_;
};

/// Runs `body` with gradients off, as `with torch.no_grad():` does.
template <typename Body>
auto without_gradients(py::handle torch, Body &&body) {
    NoGradScope scope(torch);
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
/// a missing attribute does.
inline py::object resolve_layer_path(py::handle model, const std::string &path) {
    py::object current = py::reinterpret_borrow<py::object>(model);
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        current = steal_or_throw(PyObject_GetAttrString(current.ptr(), segment.c_str()));
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

/// The device of the first parameter that `model.parameters()` yields; a model
/// without parameters raises StopIteration, as `next()` does.
inline py::object first_parameter_device(py::handle model) {
    py::object parameters = call_method(model, QUELVAR_INTERNED("parameters"));
    py::object iterator = steal_or_throw(PyObject_GetIter(parameters.ptr()));
    PyObject *first = PyIter_Next(iterator.ptr());
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return get_attr(py::reinterpret_steal<py::object>(first), QUELVAR_INTERNED("device"));
}

/// Replaces every top-level tensor of the batch, in place, by its copy on `device`.
inline void move_batch_tensors(py::handle batch, py::handle device, py::handle tensor_type) {
    py::object items = call_method(batch, QUELVAR_INTERNED("items"));
    py::object iterator = steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        py::object key, value;
        if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
            key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
            value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
        } else {
            key = get_item(pair, py::int_(0));
            value = get_item(pair, py::int_(1));
        }
        if (!is_instance(value, tensor_type)) continue;
        py::object moved = call_method_kw(value, QUELVAR_INTERNED("to"), QUELVAR_KEYWORD("non_blocking"), device, Py_True);
        set_item(batch, key, moved);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// `model(**batch)`.
inline py::object call_with_batch(py::handle model, py::handle batch) {
    py::dict keywords;
    if (PyDict_Update(keywords.ptr(), batch.ptr()) < 0) throw py::error_already_set();
    py::tuple no_positional(0);
    return steal_or_throw(PyObject_Call(model.ptr(), no_positional.ptr(), keywords.ptr()));
}

/// The analysers' progress line: a fresh rich `Progress` with the four columns.
inline py::object make_progress(const qv::Call &call) {
    py::object text_column = call.global("TextColumn")("[progress.description]{task.description}");
    return call.global("Progress")(text_column, call.global("BarColumn")(), call.global("TaskProgressColumn")(),
                                   call.global("TimeRemainingColumn")());
}

/// The body of `_get_module(self, name)`: the layer `name` names, followed
/// from `self.model`.
inline py::object get_module_method(qv::Call &call) {
    return resolve_layer_path(get_attr(call[0], QUELVAR_INTERNED("model")), py::str(call[1]).cast<std::string>());
}

/// The body of a hook installer `(self, module, layer_name)`: makes the hook
/// `hook` describes, bound to (self, layer path) through its data so the
/// model's hook table reaches the analyser only through objects the collector
/// can see, registers it through `module.<registrar>` and keeps the handle in
/// `self.hooks`.
inline void install_layer_hook(const qv::Call &call, const qv::FunctionSpec &hook, PyObject *registrar) {
    py::handle self = call[0], module = call[1], layer_name = call[2];
    py::object function = qv::make_function(hook, call.globals(), py::make_tuple(self, layer_name));
    py::object handle = call_method(module, registrar, function);
    call_method(get_attr(self, QUELVAR_INTERNED("hooks")), QUELVAR_INTERNED("append"), handle);
}

/// Hooks every path of `self.selected_layers` through `self._get_module` and
/// the class's own installer method; a path that does not resolve (or names
/// something that cannot be hooked) is logged through the module's logger and
/// skipped, any other error propagates.
inline void register_layer_hooks(const qv::Call &call, py::handle self, PyObject *installer_name) {
    py::object selected_layers = get_attr(self, QUELVAR_INTERNED("selected_layers"));
    py::object iterator = steal_or_throw(PyObject_GetIter(selected_layers.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object layer_name = py::reinterpret_steal<py::object>(raw);
        try {
            py::object module = call_method(self, QUELVAR_INTERNED("_get_module"), layer_name);
            call_method(self, installer_name, module, layer_name);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_AttributeError)) throw;
            std::string message = "Error registering hook for " + qv::text_of(layer_name) + ": " +
                                  qv::text_of(error.value());
            call.global("logger").attr("error")(message);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// Calls `remove()` on every handle of `self.hooks`, then empties the list in place.
inline void remove_layer_hooks(py::handle self) {
    py::object hooks = get_attr(self, QUELVAR_INTERNED("hooks"));
    py::object iterator = steal_or_throw(PyObject_GetIter(hooks.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object handle = py::reinterpret_steal<py::object>(raw);
        call_method(handle, QUELVAR_INTERNED("remove"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    call_method(hooks, QUELVAR_INTERNED("clear"));
}

/// The body of `remove_hooks(self)`.
inline py::object remove_hooks_method(qv::Call &call) {
    remove_layer_hooks(call[0]);
    return py::none();
}

/// The guarded part of a data pass: `body` runs in `try`; an ordinary error is
/// logged once as `prefix` and its text and raised again unchanged; the hooks
/// are removed in every case. An error of the clean-up replaces the one in
/// flight, with it as its context, as `finally` does.
template <typename Body>
void guarded_pass(const qv::Call &call, py::handle self, const char *prefix, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_Exception)) {
            call.global("logger").attr("error")(std::string(prefix) + qv::text_of(error.value()));
        }
        try {
            call_method(self, QUELVAR_INTERNED("remove_hooks"));
        } catch (py::error_already_set &cleanup_error) {
            PyException_SetContext(cleanup_error.value().ptr(), Py_NewRef(error.value().ptr()));
            throw;
        }
        throw;
    } catch (...) {
        call_method(self, QUELVAR_INTERNED("remove_hooks"));
        throw;
    }
    call_method(self, QUELVAR_INTERNED("remove_hooks"));
}

/// The batch loop every data pass shares: stops once `budget` batches were
/// processed (the batch drawn then is dropped), runs `process(batch)` and
/// advances the progress task by 1 per processed batch.
template <typename Process>
void for_each_batch(py::handle brennic, long long budget, py::handle progress, py::handle task, Process &&process) {
    py::object iterator = steal_or_throw(PyObject_GetIter(brennic.ptr()));
    long long samples_processed = 0;
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object batch = py::reinterpret_steal<py::object>(raw);
        if (samples_processed >= budget) break;
        process(batch);
        ++samples_processed;
        call_method_kw(progress, QUELVAR_INTERNED("update"), QUELVAR_KEYWORD("advance"), task, py::int_(1));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// `progress.add_task(description, total=total)`.
inline py::object add_task(py::handle progress, const char *description, py::handle total) {
    return call_method_kw(progress, QUELVAR_INTERNED("add_task"), QUELVAR_KEYWORD("total"), py::str(description), total);
}

/// The body of a hooked analyser's `process_data(self, brennic, num_samples)`:
/// registers the hooks, finds the model's device, then, guarded as
/// `guarded_pass` guards with `error_prefix`, runs the batch loop under a
/// progress line with one task of `description`. `prepare(device)` runs once
/// the task is added and returns what each batch is handed to.
template <typename Prepare>
void hooked_data_pass(const qv::Call &call, const char *error_prefix, const char *description, Prepare &&prepare) {
    py::handle self = call[0], brennic = call[1], num_samples = call[2];
    call_method(self, QUELVAR_INTERNED("register_hooks"));
    py::object device = first_parameter_device(get_attr(self, QUELVAR_INTERNED("model")));
    const long long budget = budget_of(num_samples);

    guarded_pass(call, self, error_prefix, [&] {
        with(make_progress(call), [&](py::object progress) {
            py::object task = add_task(progress, description, num_samples);
            auto process = prepare(py::handle(device));
            for_each_batch(brennic, budget, progress, task, process);
        });
    });
}

// ---------------------------------------------------------------------------
// Module initialisation

/// `logging.basicConfig(level=logging.INFO)` and the module's `logger`, as
/// every analyser module that logs sets them up when it is imported.
inline void bind_module_logger(qv::Module &m) {
    py::object logging = m.global("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
    m.bind("logger", logging.attr("getLogger")(m.name()));
}

}  // namespace quelvar::analyser
