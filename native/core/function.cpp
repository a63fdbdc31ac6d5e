// The native function type: one vectorcall callable for every public function
// and method, with exact argument binding and the system's argument messages.
#include "qv/binding.hpp"
#include "qv/internal.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

struct NativeFunction;

/// Runs a function's body and turns what it throws into the Python error in flight.
using Invoker = PyObject *(*)(NativeFunction *function, PyObject **values);

/// Everything about a function that is fixed when it is created.
struct FunctionShape {
    Signature signature;            ///< the parsed signature
    std::vector<PyObject *> names;  ///< interned parameter names, parallel to the parameters
    /// The parameters to test after binding, in the order compiled extensions
    /// test them: every real number converted first, then the exact tests,
    /// each in declaration order.
    std::vector<std::size_t> tested;
    /// The body runner of the module that made the function: a body's C++
    /// exceptions are caught by the copy of this layer that the body was
    /// compiled with, whichever module created the shared type.
    Invoker invoke;
};

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;      ///< the call entry, set to `call_native`
    FunctionShape *shape;           ///< owned; never shared
    Body body;                      ///< the C++ implementation
    PyObject *name;                 ///< `__name__`
    PyObject *qualname;             ///< `__qualname__`
    PyObject *module;               ///< `__module__`
    PyObject *doc;                  ///< `__doc__`
    PyObject *annotations;          ///< `__annotations__`: parameter name -> annotation text
    PyObject *defaults;             ///< one entry per parameter, nullptr where required
    PyObject *globals;              ///< the module namespace the body reads its names from
    PyObject *data;                 ///< an extra object the body may use, or None
    PyObject *signature_cache;      ///< the `inspect.Signature`, built on first request
    PyObject *dict;                 ///< `__dict__` for attributes set by callers
    PyObject *weakrefs;             ///< weak reference list
    PyObject *state;                ///< the capsule of the module's state slot, or nullptr
    StateSlot *state_slot;          ///< the slot inside `state`, or nullptr
};

// Every module of the package links its own copy of this layer, yet they share
// one function type, so the object layout is part of the sharing key: builds
// of the layer with another layout never meet the same type object.
constexpr int layout_version = 4;

// Calls left before the recursion limit below which the interpreter's own
// accounting functions take over (they raise RecursionError at the limit).
constexpr int recursion_margin = 64;

// Enough room on the stack for every signature in this system; longer ones use the heap.
constexpr std::size_t inline_arguments = 16;

PyObject *default_at(NativeFunction *function, std::size_t index) {
    return PyTuple_GET_ITEM(function->defaults, static_cast<Py_ssize_t>(index));
}

// Cython's wording for a wrong positional count: "exactly" when the count is fixed.
void raise_count_error(NativeFunction *function, Py_ssize_t given, bool too_few) {
    const Signature &signature = function->shape->signature;
    Py_ssize_t minimum = static_cast<Py_ssize_t>(signature.required_positional);
    Py_ssize_t maximum = static_cast<Py_ssize_t>(signature.positional_count);
    bool exact = minimum == maximum && signature.var_positional < 0;
    Py_ssize_t expected = too_few ? minimum : maximum;
    const char *how = exact ? "exactly" : (too_few ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, messages::positional_count, function->name, how, expected,
                 expected == 1 ? "" : "s", given);
}

std::ptrdiff_t find_keyword(NativeFunction *function, PyObject *key) {
    const auto &names = function->shape->names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return static_cast<std::ptrdiff_t>(i);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (PyUnicode_Compare(names[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

bool run_type_test(const Parameter &parameter, PyObject *&value, PyObject *&owned) {
    switch (parameter.test) {
        case TypeTest::none: return true;
        case TypeTest::exact:
            if (Py_IS_TYPE(value, parameter.exact_type)) return true;
            if (value == Py_None && parameter.accepts_none) return true;
            PyErr_Format(PyExc_TypeError, messages::incorrect_type, parameter.name.c_str(),
                         parameter.exact_type->tp_name, Py_TYPE(value)->tp_name);
            return false;
        case TypeTest::real: {
            if (PyFloat_CheckExact(value)) return true;
            double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) return false;
            owned = PyFloat_FromDouble(number);
            if (!owned) return false;
            value = owned;
            return true;
        }
    }
    return true;
}

bool is_complete(NativeFunction *function);

// "name()" for the shared multiple-values message.
void raise_multiple_values_of(PyObject *name, PyObject *key) {
    PyObject *text = PyUnicode_FromFormat("%U()", name);
    if (!text) return;
    PyErr_Format(PyExc_TypeError, messages::multiple_values, text, key);
    Py_DECREF(text);
}

PyObject *invoke(NativeFunction *function, PyObject **values) {
    Call call(reinterpret_cast<PyObject *>(function), values);
    try {
        return function->body(call).release().ptr();
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (py::builtin_exception &error) {
        error.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        // pybind11 reports an object it could not make (`py::int_`,
        // `py::float_` when memory runs out) as a C++ error, with the
        // interpreter's own error (a MemoryError) already set: that is the
        // error the caller gets.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject *call_native(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // The interpreter's end may force this thread out while the call runs (a
    // caller's `__float__` during binding, or anything the body calls): it then
    // waits instead of unwinding through the call's C++ frames.
    hold_thread_at_exit();
    auto *function = reinterpret_cast<NativeFunction *>(callable);
    if (!is_complete(function)) [[unlikely]] return nullptr;
    const Signature &signature = function->shape->signature;
    const std::size_t parameter_count = signature.parameters.size();
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const auto positional_count = static_cast<Py_ssize_t>(signature.positional_count);

    if (given > positional_count && signature.var_positional < 0) {
        raise_count_error(function, given, false);
        return nullptr;
    }

    // Only the slots this signature uses are cleared: clearing all of them costs
    // more than the rest of a short call's binding.
    PyObject *inline_values[inline_arguments];
    PyObject *inline_owned[inline_arguments];
    std::vector<PyObject *> heap_values, heap_owned;
    PyObject **values = inline_values, **owned = inline_owned;
    if (parameter_count > inline_arguments) {
        heap_values.assign(parameter_count, nullptr);
        heap_owned.assign(parameter_count, nullptr);
        values = heap_values.data();
        owned = heap_owned.data();
    } else {
        for (std::size_t i = 0; i < parameter_count; ++i) values[i] = owned[i] = nullptr;
    }
    PyObject *result = nullptr;
    const Py_ssize_t bound_positionally = given < positional_count ? given : positional_count;
    for (Py_ssize_t i = 0; i < bound_positionally; ++i) values[i] = args[i];

    if (signature.var_positional >= 0) {
        Py_ssize_t extra = given > positional_count ? given - positional_count : 0;
        PyObject *tuple = PyTuple_New(extra);
        if (!tuple) goto done;
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyObject *item = args[positional_count + i];
            PyTuple_SET_ITEM(tuple, i, Py_NewRef(item));
        }
        owned[signature.var_positional] = tuple;
        values[signature.var_positional] = tuple;
    }
    if (signature.var_keyword >= 0) {
        PyObject *dict = PyDict_New();
        if (!dict) goto done;
        owned[signature.var_keyword] = dict;
        values[signature.var_keyword] = dict;
    }

    if (kwnames) {
        Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[given + k];
            std::ptrdiff_t index = find_keyword(function, key);
            bool bindable = index >= 0 && (signature.parameters[index].kind == ParameterKind::positional ||
                                           signature.parameters[index].kind == ParameterKind::keyword_only);
            if (!bindable) {
                if (signature.var_keyword >= 0) {
                    if (PyDict_SetItem(values[signature.var_keyword], key, value) < 0) goto done;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, messages::unexpected_keyword, function->name, key);
                goto done;
            }
            if (values[index]) {
                raise_multiple_values_of(function->name, key);
                goto done;
            }
            values[index] = value;
        }
    }

    for (std::size_t i = 0; i < parameter_count; ++i) {
        if (values[i]) continue;
        const Parameter &parameter = signature.parameters[i];
        if (parameter.has_default) {
            values[i] = default_at(function, i);
            continue;
        }
        if (parameter.kind == ParameterKind::keyword_only) {
            PyErr_Format(PyExc_TypeError, messages::missing_keyword_only, function->name, parameter.name.c_str());
        } else {
            // As Cython counts it: the arguments bound before the first missing one.
            raise_count_error(function, static_cast<Py_ssize_t>(i), true);
        }
        goto done;
    }

    // A call wrong in two ways reports the first error in the shape's order.
    for (std::size_t i : function->shape->tested)
        if (!run_type_test(signature.parameters[i], values[i], owned[i])) goto done;

    // A native call counts against the interpreter's recursion limit as a call
    // of Python code does (`sys.getrecursionlimit()`), so data that makes a body
    // call back into itself ends in RecursionError instead of overflowing the C
    // stack. The C-level budget alone is not enough: it allows thousands of
    // levels, and a native level with the calls it makes back into Python takes
    // more stack than the C budget assumes. Far from the limits both counts are
    // kept here, with one thread-state lookup; near the C limit the interpreter's
    // own accounting functions decide and raise.
    if (PyThreadState *thread = PyThreadState_GetUnchecked(); thread->py_recursion_remaining <= 0) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    } else {
        if (thread->c_recursion_remaining > recursion_margin) [[likely]] {
            --thread->py_recursion_remaining;
            --thread->c_recursion_remaining;
            result = function->shape->invoke(function, values);
            ++thread->c_recursion_remaining;
            ++thread->py_recursion_remaining;
        } else if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
            --thread->py_recursion_remaining;
            result = function->shape->invoke(function, values);
            ++thread->py_recursion_remaining;
            Py_LeaveRecursiveCall();
        }
    }

done:
    for (std::size_t i = 0; i < parameter_count; ++i) Py_XDECREF(owned[i]);
    return result;
}

// ---------------------------------------------------------------------------
// Type slots

int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *function = reinterpret_cast<NativeFunction *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->annotations);
    Py_VISIT(function->defaults);
    Py_VISIT(function->globals);
    Py_VISIT(function->data);
    Py_VISIT(function->signature_cache);
    Py_VISIT(function->dict);
    Py_VISIT(function->state);
    return 0;
}

int clear(PyObject *self) {
    hold_thread_at_exit();  // the collector's clearing may run finalisers
    auto *function = reinterpret_cast<NativeFunction *>(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->data);
    Py_CLEAR(function->signature_cache);
    Py_CLEAR(function->dict);
    function->state_slot = nullptr;
    Py_CLEAR(function->state);
    return 0;
}

void dealloc(PyObject *self) {
    // Releasing the fields may run finalisers, which may give the GIL away.
    hold_thread_at_exit();
    auto *function = reinterpret_cast<NativeFunction *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    if (function->shape)
        for (PyObject *name : function->shape->names) Py_DECREF(name);
    delete function->shape;
    function->shape = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *descr_get(PyObject *self, PyObject *instance, PyObject *) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *repr(PyObject *self) {
    auto *function = reinterpret_cast<NativeFunction *>(self);
    if (!function->qualname) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", function->qualname, self);
}

// A function whose fields the collector has cleared (while breaking a cycle it
// belongs to) may still be reached by a finaliser: it refuses to work.
bool is_complete(NativeFunction *function) {
    if (function->shape && function->defaults && function->name) return true;
    PyErr_SetString(PyExc_TypeError, "this native function has been cleared and cannot be used");
    return false;
}

PyObject *get_signature(PyObject *self, void *) {
    auto *function = reinterpret_cast<NativeFunction *>(self);
    if (function->signature_cache) return Py_NewRef(function->signature_cache);
    if (!is_complete(function)) return nullptr;
    // Building the signature imports and runs Python code.
    hold_thread_at_exit();
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter_type = inspect.attr("Parameter");
        py::object empty = parameter_type.attr("empty");
        py::list parameters;
        const auto &signature = function->shape->signature;
        for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
            const Parameter &parameter = signature.parameters[i];
            const char *kind = "POSITIONAL_OR_KEYWORD";
            if (parameter.kind == ParameterKind::var_positional) kind = "VAR_POSITIONAL";
            if (parameter.kind == ParameterKind::keyword_only) kind = "KEYWORD_ONLY";
            if (parameter.kind == ParameterKind::var_keyword) kind = "VAR_KEYWORD";
            py::object default_value = parameter.has_default
                ? py::reinterpret_borrow<py::object>(default_at(function, i)) : empty;
            py::object annotation = parameter.annotation.empty() ? empty : py::object(py::str(parameter.annotation));
            parameters.append(parameter_type(parameter.name, parameter_type.attr(kind),
                                             py::arg("default") = default_value,
                                             py::arg("annotation") = annotation));
        }
        py::object return_annotation = signature.return_annotation.empty()
            ? py::object(inspect.attr("Signature").attr("empty")) : py::object(py::str(signature.return_annotation));
        py::object result = inspect.attr("Signature")(parameters, py::arg("return_annotation") = return_annotation);
        function->signature_cache = result.release().ptr();
        return Py_NewRef(function->signature_cache);
    } catch (py::error_already_set &error) {
        error.restore();
        return nullptr;
    }
}

// `__defaults__` and `__kwdefaults__` read as a Python function's do.
PyObject *get_defaults(PyObject *self, void *) {
    auto *function = reinterpret_cast<NativeFunction *>(self);
    if (!is_complete(function)) return nullptr;
    const auto &signature = function->shape->signature;
    std::vector<PyObject *> items;
    for (std::size_t i = 0; i < signature.positional_count; ++i)
        if (signature.parameters[i].has_default) items.push_back(default_at(function, i));
    if (items.empty()) Py_RETURN_NONE;
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
    return tuple;
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *function = reinterpret_cast<NativeFunction *>(self);
    if (!is_complete(function)) return nullptr;
    const auto &signature = function->shape->signature;
    PyObject *dict = nullptr;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        const Parameter &parameter = signature.parameters[i];
        if (parameter.kind != ParameterKind::keyword_only || !parameter.has_default) continue;
        if (!dict && !(dict = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(dict, parameter.name.c_str(), default_at(function, i)) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    if (!dict) Py_RETURN_NONE;
    return dict;
}

PyObject *get_text_field(PyObject *field) { return Py_NewRef(field ? field : Py_None); }
PyObject *get_name(PyObject *self, void *) { return get_text_field(reinterpret_cast<NativeFunction *>(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return get_text_field(reinterpret_cast<NativeFunction *>(self)->qualname); }
PyObject *get_globals(PyObject *self, void *) { return get_text_field(reinterpret_cast<NativeFunction *>(self)->globals); }

int set_text(PyObject *&field, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) { return set_text(reinterpret_cast<NativeFunction *>(self)->name, value, "__name__"); }
int set_qualname(PyObject *self, PyObject *value, void *) { return set_text(reinterpret_cast<NativeFunction *>(self)->qualname, value, "__qualname__"); }

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(NativeFunction, doc), 0, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(NativeFunction, annotations), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec = {
    "quelvar_sdk.fast.native_function",
    sizeof(NativeFunction),
    0,
    // Instances come only from make_function: a bare `T.__new__(T)` would have
    // no signature, body or namespace.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// The first module to need the type creates it and leaves it in the
// interpreter's own dictionary, where every later module finds it, as
// pybind11 shares its internals between modules.
PyTypeObject *native_function_type() {
    static PyTypeObject *shared = nullptr;
    if (shared) return shared;
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary to share the native function type in");
        throw py::error_already_set();
    }
    py::object key = py::str("quelvar_sdk.fast.native_function.v" + std::to_string(layout_version) + "." +
                             std::to_string(sizeof(NativeFunction)));
    PyObject *type = nullptr;
    if (PyDict_GetItemRef(registry, key.ptr(), &type) < 0) throw py::error_already_set();
    if (!type) {
        type = PyType_FromSpec(&spec);
        if (!type) throw py::error_already_set();
        if (PyDict_SetItem(registry, key.ptr(), type) < 0) {
            Py_DECREF(type);
            throw py::error_already_set();
        }
    }
    // The registry keeps the type alive for the interpreter's life; this module's
    // reference is held for the same span.
    shared = reinterpret_cast<PyTypeObject *>(type);
    return shared;
}

namespace {

// Runs in the layer copy of the module that made the function, so the body's
// C++ exceptions are caught by the code they were compiled with.
PyObject *invoke_here(NativeFunction *function, PyObject **values) {
    return invoke(function, values);
}

}  // namespace

py::object make_function(const FunctionSpec &function_spec, py::dict globals, py::object data) {
    auto shape = std::make_unique<FunctionShape>();
    shape->signature = Signature::parse(function_spec.signature);
    shape->invoke = invoke_here;
    const Signature &signature = shape->signature;
    if (function_spec.body.arity() != signature.parameters.size())
        throw std::invalid_argument(std::string(function_spec.signature) + ": the body takes " +
                                    std::to_string(function_spec.body.arity()) + " arguments, the signature declares " +
                                    std::to_string(signature.parameters.size()));

    py::dict annotations;
    py::tuple defaults(signature.parameters.size());
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        const Parameter &parameter = signature.parameters[i];
        PyObject *name = PyUnicode_InternFromString(parameter.name.c_str());
        if (!name) throw py::error_already_set();
        shape->names.push_back(name);  // owned by the shape, released in dealloc
        py::object owned_name = py::reinterpret_borrow<py::object>(name);
        if (!parameter.annotation.empty()) annotations[owned_name] = py::str(parameter.annotation);
        // Defaults are evaluated once, now, in the module's namespace, as `def` does.
        py::object value = parameter.has_default
            ? py::reinterpret_steal<py::object>(PyRun_String(parameter.default_source.c_str(), Py_eval_input,
                                                             globals.ptr(), globals.ptr()))
            : py::none();
        if (!value) throw py::error_already_set();
        PyTuple_SET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
    }
    if (!signature.return_annotation.empty()) annotations["return"] = py::str(signature.return_annotation);
    for (TypeTest pass : {TypeTest::real, TypeTest::exact})
        for (std::size_t i = 0; i < signature.parameters.size(); ++i)
            if (signature.parameters[i].test == pass) shape->tested.push_back(i);

    PyTypeObject *type = native_function_type();
    auto *function = PyObject_GC_New(NativeFunction, type);
    if (!function) throw py::error_already_set();
    function->vectorcall = call_native;
    function->shape = shape.release();
    function->body = function_spec.body;
    std::string qualname = function_spec.qualname_prefix
        ? std::string(function_spec.qualname_prefix) + "." + signature.name : signature.name;
    function->name = py::str(signature.name).release().ptr();
    function->qualname = py::str(qualname).release().ptr();
    py::object module_name = globals.contains("__name__") ? py::object(globals["__name__"]) : py::object(py::none());
    function->module = module_name.release().ptr();
    function->doc = (function_spec.doc ? py::object(py::str(function_spec.doc)) : py::object(py::none())).release().ptr();
    function->annotations = annotations.release().ptr();
    function->defaults = defaults.release().ptr();
    function->globals = globals.release().ptr();
    function->data = data.release().ptr();
    function->signature_cache = nullptr;
    function->dict = nullptr;
    function->weakrefs = nullptr;
    function->state = nullptr;
    function->state_slot = nullptr;
    if (PyObject *capsule = find_state_capsule(function->globals)) {
        function->state = capsule;
        function->state_slot = static_cast<StateSlot *>(PyCapsule_GetPointer(capsule, state_capsule_name));
    } else if (PyErr_Occurred()) {
        Py_DECREF(function);
        throw py::error_already_set();
    }
    PyObject_GC_Track(function);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(function));
}

py::object Call::global(PyObject *name) const {
    return lookup_global(reinterpret_cast<NativeFunction *>(function_)->globals, name);
}

py::object Call::global(const char *name) const { return global(qv::name(name)); }

StateSlot *Call::state_slot() const { return reinterpret_cast<NativeFunction *>(function_)->state_slot; }

py::dict Call::globals() const {
    return py::reinterpret_borrow<py::dict>(reinterpret_cast<NativeFunction *>(function_)->globals);
}

py::handle Call::data() const { return reinterpret_cast<NativeFunction *>(function_)->data; }

PyObject *Call::checked_data(std::size_t count) const {
    PyObject *items = reinterpret_cast<NativeFunction *>(function_)->data;
    if (!items || !PyTuple_Check(items) || static_cast<std::size_t>(PyTuple_GET_SIZE(items)) != count) {
        PyErr_Format(PyExc_RuntimeError, "%R: its closure data is not a tuple of %zu items", function_, count);
        throw py::error_already_set();
    }
    return items;
}

}  // namespace qv
