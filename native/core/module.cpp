// Module namespaces, class building through metaclasses, and error helpers.
#include "qv/binding.hpp"

#include <cstdarg>

namespace qv {

// ---------------------------------------------------------------------------
// Errors

void raise_with_context(PyObject *type, py::handle message, const py::error_already_set &context) {
    PyObject *error = PyObject_CallOneArg(type, message.ptr());
    if (!error) throw py::error_already_set();
    // Implicit chaining only: the caught error becomes the context, never the cause.
    PyException_SetContext(error, Py_NewRef(context.value().ptr()));
    PyErr_SetRaisedException(error);
    throw py::error_already_set();
}

void raise_with_context(PyObject *type, const std::string &message, const py::error_already_set &context) {
    raise_with_context(type, py::str(message), context);
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Through Python text, so a message with an embedded NUL is not cut short.
void raise(PyObject *type, const std::string &message) { raise(type, py::str(message)); }

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        // Only a value the interpreter cannot iterate at all gets its wording;
        // a TypeError raised by the value's own __iter__ passes through.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    std::vector<py::object> values;
    values.reserve(count);
    while (values.size() < count) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                             static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(values.size()));
            throw py::error_already_set();
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) {
        // The interpreter names no count of the values here, whatever the iterable.
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(count));
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

HandledScope::HandledScope(const py::error_already_set &error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error.value().ptr());
}

HandledScope::~HandledScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

WithScope::WithScope(py::handle manager) : manager_(py::reinterpret_borrow<py::object>(manager)) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
    PyObject *enter = PyObject_GetAttrString(type, "__enter__");
    if (!enter) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object enter_function = py::reinterpret_steal<py::object>(enter);
    PyObject *exit = PyObject_GetAttrString(type, "__exit__");
    if (!exit) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    exit_ = py::reinterpret_steal<py::object>(exit);
    PyObject *entered = PyObject_CallOneArg(enter_function.ptr(), manager.ptr());
    if (!entered) {
        exit_ = py::object();
        throw py::error_already_set();
    }
    value = py::reinterpret_steal<py::object>(entered);
}

void WithScope::exit() {
    py::object exit_function = std::move(exit_);
    if (!exit_function) return;
    PyObject *arguments[] = {manager_.ptr(), Py_None, Py_None, Py_None};
    PyObject *result = PyObject_Vectorcall(exit_function.ptr(), arguments, 4, nullptr);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

bool WithScope::exit(const py::error_already_set &error) {
    py::object exit_function = std::move(exit_);
    if (!exit_function) return false;
    HandledScope handled(error);
    PyObject *value = error.value().ptr();
    PyObject *traceback = PyException_GetTraceback(value);
    PyObject *arguments[] = {manager_.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(value)), value,
                             traceback ? traceback : Py_None};
    PyObject *result = PyObject_Vectorcall(exit_function.ptr(), arguments, 4, nullptr);
    Py_XDECREF(traceback);
    if (!result) throw py::error_already_set();
    int suppressed = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (suppressed < 0) throw py::error_already_set();
    return suppressed == 1;
}

WithScope::~WithScope() {
    // Without the interpreter lock (a thread being ended at interpreter exit)
    // nothing may touch Python.
    if (!exit_ || !PyGILState_Check()) return;
    // Only a C++ exception that is no Python error gets here; the manager still
    // leaves, and an error of its own cannot be raised from a destructor.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *arguments[] = {manager_.ptr(), Py_None, Py_None, Py_None};
    PyObject *result = PyObject_Vectorcall(exit_.ptr(), arguments, 4, nullptr);
    if (result) Py_DECREF(result);
    else PyErr_WriteUnraisable(exit_.ptr());
    PyErr_SetRaisedException(saved);
}

std::string text_of(py::handle object) { return py::str(object).cast<std::string>(); }

std::string format(const char *fmt, ...) {
    va_list arguments;
    va_start(arguments, fmt);
    PyObject *text = PyUnicode_FromFormatV(fmt, arguments);
    va_end(arguments);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

// ---------------------------------------------------------------------------
// Modules

bool Module::is_main() const {
    return globals_.contains("__name__") && py::str(globals_["__name__"]).cast<std::string>() == "__main__";
}

std::string Module::name() const { return py::str(globals_["__name__"]).cast<std::string>(); }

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

py::object Module::from_as(const char *module, const char *name, const char *alias) {
    py::list fromlist;
    fromlist.append(name);
    py::object imported = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, fromlist.ptr(), 0));
    if (!imported) throw py::error_already_set();
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    py::object result = py::reinterpret_steal<py::object>(value);
    globals_[alias] = result;
    return result;
}

void Module::bind(const char *name, py::handle value) { globals_[name] = value; }

py::object Module::global(const char *name) const {
    PyObject *value = nullptr;
    if (PyDict_GetItemStringRef(globals_.ptr(), name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    py::object builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object Module::def(const char *signature, Body body, const char *doc) {
    py::object function = make_function({signature, body, doc, nullptr}, globals_);
    globals_[function.attr("__name__")] = function;
    return function;
}

ClassBuilder Module::class_(const char *name, py::tuple bases, py::dict keywords) {
    return ClassBuilder(*this, name, std::move(bases), std::move(keywords));
}

void run_module_body(py::module_ module, ModuleBody body) {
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

ClassBuilder &ClassBuilder::property(const char *signature, Body getter, const char *doc) {
    py::object function = this->function(signature, getter, doc);
    namespace_dict_[function.attr("__name__")] = py::module_::import("builtins").attr("property")(function);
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
