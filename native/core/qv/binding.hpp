// The binding layer every extension module of quelvar_sdk.fast is written against.
//
// A module body receives a `qv::Module` and uses it to bind what it imports,
// define native functions from a one-line Python signature, and create real
// Python classes whose methods are native functions. Everything callable that
// leaves a module is a `qv` native function: one calling behaviour, one set of
// argument messages, visible to the garbage collector, bindable as a method.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace py = pybind11;

class Call;
class Module;

/// The C++ body behind a native function: receives the bound arguments.
using Body = py::object (*)(Call &);

/// The check applied to an argument after binding; derived from its annotation.
enum class TypeTest : unsigned char {
    none,        ///< not tested (flags, models, tensors, records, unions)
    exact,       ///< `type(x) is T` for the built-in T in `Parameter::exact_type`
    real,        ///< any real number, converted to a Python float
};

enum class ParameterKind : unsigned char {
    positional,  ///< positional or keyword
    var_positional,
    keyword_only,
    var_keyword,
};

/// One parameter of a parsed signature.
struct Parameter {
    std::string name;               ///< the parameter's name
    std::string annotation;         ///< annotation text exactly as written ("" when absent)
    std::string default_source;     ///< default expression text ("" when required)
    ParameterKind kind = ParameterKind::positional;  ///< how it binds
    TypeTest test = TypeTest::none; ///< the type test run after binding
    PyTypeObject *exact_type = nullptr;  ///< the built-in type for TypeTest::exact
    bool accepts_none = false;      ///< None passes the type test (declared optional or defaults to None)
    bool has_default = false;       ///< whether `default_source` holds an expression
};

/// A signature written once, in Python notation, and parsed when the module is imported.
struct Signature {
    std::string name;               ///< the function's `__name__`
    std::vector<Parameter> parameters;  ///< in declaration order
    std::string return_annotation;  ///< "" when absent
    std::size_t positional_count = 0;   ///< parameters that may be given by position
    std::size_t required_positional = 0;///< positional parameters without a default
    std::ptrdiff_t var_positional = -1; ///< index of *args, -1 when absent
    std::ptrdiff_t var_keyword = -1;    ///< index of **kwargs, -1 when absent

    /// Parses "name(a: str, b: int = 1, *args, c=None, **kw) -> Ret".
    static Signature parse(std::string_view text);
};

/// The arguments of one call, bound to the signature's parameters in declaration order.
class Call {
public:
    /// The argument bound to parameter `index` (a tuple for *args, a dict for **kwargs).
    py::handle operator[](std::size_t index) const { return values_[index]; }
    std::size_t size() const { return count_; }
    /// A name of the function's module, read now, as a Python function reads its globals.
    py::object global(const char *name) const;
    /// The module namespace of the function.
    py::dict globals() const;
    /// The native function being called.
    py::handle function() const { return function_; }
    /// The extra object the function was created with (None when none was given).
    py::handle data() const;

    Call(PyObject *function, PyObject **values, std::size_t count)
        : function_(function), values_(values), count_(count) {}

private:
    PyObject *function_;
    PyObject **values_;
    std::size_t count_;
};

/// Options of a native function beyond its signature and body.
struct FunctionSpec {
    const char *signature = nullptr;  ///< the one-line Python signature
    Body body = nullptr;              ///< the implementation
    const char *doc = nullptr;        ///< `__doc__`, or nullptr for None
    const char *qualname_prefix = nullptr;  ///< "Class" for methods: qualname becomes "Class.name"
};

/// Creates a native function whose defaults are evaluated now in `globals`.
py::object make_function(const FunctionSpec &spec, py::dict globals, py::object data = py::none());

/// True when `object` is a native function of this layer.
bool is_native_function(py::handle object);

// ---------------------------------------------------------------------------
// Errors

/// True for errors of the `Exception` family: the only ones this system catches.
inline bool is_ordinary(const py::error_already_set &error) { return error.matches(PyExc_Exception); }

/// Raises `type(message)` with `context` as its `__context__` and no cause, as
/// `raise New(message)` inside an `except` block does.
[[noreturn]] void raise_with_context(PyObject *type, const std::string &message,
                                     const py::error_already_set &context);

/// The same, for a message that is already Python text (which may hold NUL
/// characters or surrogates a UTF-8 string cannot carry).
[[noreturn]] void raise_with_context(PyObject *type, py::handle message, const py::error_already_set &context);

/// Raises `type(message)` with no context.
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(PyObject *type, py::handle message);

/// `a, b, ... = value` as the interpreter runs it: exactly `count` values taken
/// from the value's iterator, with the interpreter's TypeError or ValueError.
std::vector<py::object> unpack(py::handle value, std::size_t count);

/// Makes `error` the exception being handled for as long as the scope lives, as
/// inside an `except` block: `sys.exception()` and `traceback.print_exc()` see
/// it, and an error raised meanwhile takes it as its context. The exception
/// handled before comes back when the scope ends.
class HandledScope {
public:
    explicit HandledScope(const py::error_already_set &error);
    ~HandledScope();
    HandledScope(const HandledScope &) = delete;
    HandledScope &operator=(const HandledScope &) = delete;

private:
    PyObject *previous_;  ///< strong reference to the exception handled before, or null
};

/// `with manager:` as the interpreter runs it: `__enter__` and `__exit__` looked
/// up on the manager's type; `__exit__` gets the body's error and may suppress it.
class WithScope {
public:
    explicit WithScope(py::handle manager);
    /// Leaves without an error: `__exit__(None, None, None)`.
    void exit();
    /// Leaves with the body's error; true when `__exit__` suppressed it.
    bool exit(const py::error_already_set &error);
    /// Leaves without an error when neither exit ran (a C++ exception that is no Python error).
    ~WithScope();
    WithScope(const WithScope &) = delete;
    WithScope &operator=(const WithScope &) = delete;
    py::object value;  ///< what `__enter__` returned

private:
    py::object manager_;
    py::object exit_;  ///< the type's `__exit__`, unbound; null once called
};

/// Runs `body()` inside `with manager:`.
template <class Body_>
void with(py::handle manager, Body_ &&body) {
    WithScope scope(manager);
    try {
        body();
    } catch (py::error_already_set &error) {
        if (!scope.exit(error)) throw;
        return;
    }
    scope.exit();
}

/// `str(object)` as UTF-8.
std::string text_of(py::handle object);

/// Formats like PyUnicode_FromFormat and returns the text.
std::string format(const char *fmt, ...);

// ---------------------------------------------------------------------------
// Snapshots and recursion

/// The (key, value) pairs of a caller's mapping, held strongly and taken now
/// (`dict(mapping).items()` for a mapping that is not a dict): a loop over
/// them may call back into Python, which may change the mapping.
inline std::vector<std::pair<py::object, py::object>> items_snapshot(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> pairs;
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
        // Nothing here runs Python code, so the dict cannot change under the walk.
        while (PyDict_Next(mapping.ptr(), &position, &key, &value))
            pairs.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        return pairs;
    }
    PyObject *copy = PyDict_New();
    if (!copy) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(copy);
    if (PyDict_Merge(copy, mapping.ptr(), 1) < 0) throw py::error_already_set();
    return items_snapshot(owned);
}

/// One level of C++ recursion over data a caller shaped (module graphs, nested
/// mappings, trees), counted against the interpreter's recursion limit as a
/// Python call is: too deep a walk raises RecursionError instead of
/// overflowing the C stack.
class RecursionGuard {
public:
    /// `where` completes the message: "maximum recursion depth exceeded" + where.
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Classes

/// Builds a real Python class through its bases' metaclass, with native methods.
class ClassBuilder {
public:
    ClassBuilder(Module &module, std::string name, py::tuple bases, py::dict keywords = py::dict());

    /// A method; the signature names `self` like any other parameter.
    ClassBuilder &method(const char *signature, Body body, const char *doc = nullptr);
    ClassBuilder &static_method(const char *signature, Body body, const char *doc = nullptr);
    ClassBuilder &class_method(const char *signature, Body body, const char *doc = nullptr);
    /// A read-only property computed by `getter(self)`.
    ClassBuilder &property(const char *signature, Body getter, const char *doc = nullptr);
    /// Any other class attribute.
    ClassBuilder &attr(const char *name, py::handle value);
    ClassBuilder &doc(const char *text);
    /// The namespace handed to the metaclass (for entries not covered above).
    py::dict namespace_() { return namespace_dict_; }
    /// Creates the class, binds it in the module and returns it.
    py::object build();

private:
    py::object function(const char *signature, Body body, const char *doc);

    Module &module_;
    std::string name_;
    py::tuple bases_;
    py::dict keywords_;
    py::object metaclass_;
    py::dict namespace_dict_;
};

// ---------------------------------------------------------------------------
// Modules

/// The namespace a module body fills, either the imported module's or a fresh
/// "__main__" namespace when the launcher runs the module as the main program.
class Module {
public:
    explicit Module(py::dict globals) : globals_(std::move(globals)) {}

    py::dict globals() const { return globals_; }
    /// True when the body runs as the main program.
    bool is_main() const;
    std::string name() const;

    /// `import a.b.c` bound under `as` (default: the whole dotted module under its last part).
    py::object import(const char *module, const char *as = nullptr);
    /// `from module import a, b`.
    void from(const char *module, std::initializer_list<const char *> names);
    /// `from module import name as alias`.
    py::object from_as(const char *module, const char *name, const char *alias);
    /// Binds any value as a module global.
    void bind(const char *name, py::handle value);
    /// Reads a module global (or built-in) now.
    py::object global(const char *name) const;

    /// Defines a module-level native function and binds it under its name.
    py::object def(const char *signature, Body body, const char *doc = nullptr);
    /// Starts a class whose bases are the given module globals (or objects).
    ClassBuilder class_(const char *name, py::tuple bases = py::tuple(), py::dict keywords = py::dict());

private:
    py::dict globals_;
};

/// The function a module body is written as.
using ModuleBody = void (*)(Module &);

/// Runs `body` into `module`'s namespace. The launcher runs the same body into a
/// fresh module named "__main__" (see quelvar_sdk/fast/main.py).
void run_module_body(py::module_ module, ModuleBody body);

}  // namespace qv

/// Declares a module: `QV_MODULE(inspect) { m.def(...); }` where `m` is the `qv::Module`.
#define QV_MODULE(NAME)                                                  \
    static void qv_module_body_##NAME(::qv::Module &m);                 \
    PYBIND11_MODULE(NAME, module) {     \
        ::qv::run_module_body(module, &qv_module_body_##NAME);          \
    }                                                                    \
    static void qv_module_body_##NAME(::qv::Module &m)
