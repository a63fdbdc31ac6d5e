// Module namespaces, module state and class building through metaclasses.
#include "qv/binding.hpp"
#include "qv/internal.hpp"

namespace qv {

// ---------------------------------------------------------------------------
// Globals and module state

py::object lookup_global(PyObject *globals, PyObject *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(globals, name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    // The built-ins of the interpreter, read now: a replaced built-in is seen
    // as a Python function sees it.
    static PyObject *builtins = [] {
        PyObject *module = PyImport_ImportModule("builtins");
        if (!module) throw py::error_already_set();
        return PyModule_GetDict(module);  // the module lives as long as the interpreter
    }();
    if (PyDict_GetItemRef(builtins, name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

PyObject *find_state_capsule(PyObject *globals) {
    PyObject *capsule = nullptr;
    if (PyDict_GetItemRef(globals, QV_NAME("__quelvar_state__"), &capsule) < 0) return nullptr;
    if (capsule && !PyCapsule_IsValid(capsule, state_capsule_name)) Py_CLEAR(capsule);  // replaced by a caller
    return capsule;
}

Module::Module(py::dict globals) : globals_(std::move(globals)) {
    py::object capsule = py::reinterpret_steal<py::object>(find_state_capsule(globals_.ptr()));
    if (!capsule && PyErr_Occurred()) throw py::error_already_set();
    if (!capsule) {
        auto *slot = new StateSlot();
        capsule = py::reinterpret_steal<py::object>(PyCapsule_New(slot, state_capsule_name, [](PyObject *owner) {
            // Releasing the state's objects may run their finalisers, which
            // may give the GIL away and find the interpreter ending.
            hold_thread_at_exit();
            auto *owned = static_cast<StateSlot *>(PyCapsule_GetPointer(owner, state_capsule_name));
            if (owned && owned->data) owned->destroy(owned->data);
            delete owned;
        }));
        if (!capsule) {
            delete slot;
            throw py::error_already_set();
        }
        check(PyDict_SetItem(globals_.ptr(), QV_NAME("__quelvar_state__"), capsule.ptr()));
    }
    slot_ = static_cast<StateSlot *>(PyCapsule_GetPointer(capsule.ptr(), state_capsule_name));
}

bool Module::has_state() const { return slot_->data != nullptr; }

void Module::adopt_state(void *data, void (*destroy)(void *), const void *kind) {
    slot_->data = data;
    slot_->destroy = destroy;
    slot_->kind = kind;
}

void *state_data(const StateSlot *slot, const void *kind) {
    if (!slot || slot->kind != kind) {
        PyErr_SetString(PyExc_RuntimeError, "the module's state was not created by its body");
        throw py::error_already_set();
    }
    return slot->data;
}

// ---------------------------------------------------------------------------
// Modules

bool Module::is_main() const {
    PyObject *name = nullptr;
    check(PyDict_GetItemRef(globals_.ptr(), QV_NAME("__name__"), &name));
    py::object owned = py::reinterpret_steal<py::object>(name);
    return owned && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__main__") == 0;
}

py::object Module::name() const { return globals_["__name__"]; }

py::object Module::import(const char *module, const char *as) {
    py::object imported = py::module_::import(module);
    if (as) {
        globals_[as] = imported;
        return imported;
    }
    // `import a.b` binds the top package `a`, as the statement does.
    std::string dotted(module);
    auto dot = dotted.find('.');
    if (dot == std::string::npos) {
        globals_[module] = imported;
        return imported;
    }
    py::object top = py::module_::import(dotted.substr(0, dot).c_str());
    globals_[py::str(dotted.substr(0, dot))] = top;
    return imported;
}

void Module::from(const char *module, std::initializer_list<const char *> names) {
    py::list fromlist;
    for (const char *name : names) fromlist.append(name);
    py::object imported = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, fromlist.ptr(), 0));
    if (!imported) throw py::error_already_set();
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
        if (!value) {
            PyErr_Clear();
            // The same message `from module import name` gives.
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            throw py::error_already_set();
        }
        globals_[name] = py::reinterpret_steal<py::object>(value);
    }
}

void Module::bind(const char *name, py::handle value) { globals_[name] = value; }

void Module::doc(const char *text) { globals_["__doc__"] = py::str(text); }

py::object Module::global(const char *name) const { return lookup_global(globals_.ptr(), qv::name(name)); }

py::object Module::def(const char *signature, Body body, const char *doc) {
    py::object function = make_function({signature, body, doc, nullptr}, globals_);
    globals_[function.attr("__name__")] = function;
    return function;
}

ClassBuilder Module::class_(const char *name, py::tuple bases, py::dict keywords) {
    return ClassBuilder(*this, name, std::move(bases), std::move(keywords));
}

// A module keeps objects of the interpreter that first ran it in process-wide
// places (the interned names, the built-ins its globals fall back on, the
// native function type), and so does the binding library, so only the main
// interpreter may run one. The interpreter's own check of the definition's
// slot spares subinterpreters that do not check extension modules (the legacy
// configuration's); they are refused here, before anything is made in them.
bool refuse_other_interpreters(PyObject *name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_Format(PyExc_ImportError,
                 "the extension module '%U' cannot be loaded in a subinterpreter: it keeps objects of the "
                 "main interpreter for the whole process; import it in the main interpreter",
                 name);
    return true;
}

// An error of the Exception family becomes the import's ImportError, with the
// error as its cause, so `except ImportError` sees a module that failed to
// load. Anything else (a Ctrl-C's KeyboardInterrupt, a handler's SystemExit)
// is the user's or the program's, not the module's: it leaves the import as
// itself, as it leaves the import of a Python module, or an optional import's
// `except ImportError` would swallow it and carry on.
static void report_import_error(py::error_already_set &error) {
    if (is_ordinary(error)) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } else {
        error.restore();
    }
}

PyObject *init_module(PyModuleDef &definition) noexcept {
    hold_thread_at_exit();
    PyObject *name = PyUnicode_FromString(definition.m_name);
    if (!name) return nullptr;
    const bool refused = refuse_other_interpreters(name);
    Py_DECREF(name);
    if (refused) return nullptr;
    try {
        py::detail::ensure_internals();
        return PyModuleDef_Init(&definition);
    } catch (py::error_already_set &error) {
        report_import_error(error);
    } catch (const std::exception &error) {
        py::set_error(PyExc_ImportError, error.what());
    }
    return nullptr;
}

int exec_module(PyObject *module, ModuleBody body) noexcept {
    hold_thread_at_exit();
    PyObject *name = PyModule_GetNameObject(module);
    if (!name) return -1;
    const bool refused = refuse_other_interpreters(name);
    Py_DECREF(name);
    if (refused) return -1;
    try {
        py::detail::ensure_internals();
        auto handle = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(handle.attr("__spec__").attr("name"))) {
            run_module_body(handle, body);
            py::detail::cache_completed_module(handle);
        }
        return 0;
    } catch (py::error_already_set &error) {
        report_import_error(error);
    } catch (const std::exception &error) {
        py::set_error(PyExc_ImportError, error.what());
    }
    return -1;
}

void run_module_body(py::module_ module, ModuleBody body) {
    // A body imports, reads files and runs Python code, any of which may give
    // the GIL away; a thread whose first native contact is an import must wait
    // at the interpreter's end as a thread inside a native call does.
    hold_thread_at_exit();
    Module wrapper(module.attr("__dict__"));
    body(wrapper);
}

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(Module &module, std::string name, py::tuple bases, py::dict keywords)
    : module_(module), name_(std::move(name)), bases_(std::move(bases)), keywords_(std::move(keywords)) {
    // types.prepare_class resolves the metaclass and runs its __prepare__, as a class statement does.
    py::object prepared = py::module_::import("types").attr("prepare_class")(name_, bases_, keywords_);
    metaclass_ = prepared[py::int_(0)];
    namespace_dict_ = prepared[py::int_(1)];
    keywords_ = prepared[py::int_(2)];
    namespace_dict_["__module__"] = module_.globals()["__name__"];
    namespace_dict_["__qualname__"] = py::str(name_);
}

py::object ClassBuilder::function(const char *signature, Body body, const char *doc) {
    return make_function({signature, body, doc, name_.c_str()}, module_.globals());
}

ClassBuilder &ClassBuilder::method(const char *signature, Body body, const char *doc) {
    py::object function = this->function(signature, body, doc);
    namespace_dict_[function.attr("__name__")] = function;
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const char *signature, Body body, const char *doc) {
    py::object function = this->function(signature, body, doc);
    namespace_dict_[function.attr("__name__")] = py::module_::import("builtins").attr("staticmethod")(function);
    return *this;
}

ClassBuilder &ClassBuilder::class_method(const char *signature, Body body, const char *doc) {
    py::object function = this->function(signature, body, doc);
    namespace_dict_[function.attr("__name__")] = py::module_::import("builtins").attr("classmethod")(function);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::handle value) {
    namespace_dict_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    namespace_dict_["__doc__"] = py::str(text);
    return *this;
}

py::object ClassBuilder::build() {
    py::object resolved = py::module_::import("types").attr("resolve_bases")(bases_);
    py::object cls = py::reinterpret_steal<py::object>(PyObject_Call(
        metaclass_.ptr(), py::make_tuple(name_, resolved, namespace_dict_).ptr(), keywords_.ptr()));
    if (!cls) throw py::error_already_set();
    module_.bind(name_.c_str(), cls);
    return cls;
}

}  // namespace qv
