// The binding layer every extension module of quelvar_sdk.fast is written against.
//
// A module body receives a `qv::Module` and uses it to bind what it imports,
// define native functions from a one-line Python signature, and create real
// Python classes whose methods are native functions. Everything callable that
// leaves a module is a `qv` native function: one calling behaviour, one set of
// argument messages, visible to the garbage collector, bindable as a method.
#pragma once

#include <pybind11/pybind11.h>

#include "qv/objects.hpp"

#include <climits>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

namespace py = pybind11;

class Call;
class Module;

// ---------------------------------------------------------------------------
// Module state

/// The typed state of one module instance: created by the module body with
/// `m.state<T>()` and reached from a call with `call.state<T>()`, as CPython's
/// modules reach theirs through the module object. The launcher's `__main__`
/// copy of a module gets a state of its own. The state lives as long as the
/// module's namespace; Python objects it holds are strong references.
struct StateSlot {
    void *data = nullptr;                ///< the state, or null before the body creates it
    void (*destroy)(void *) = nullptr;   ///< deletes `data` as its own type
    const void *kind = nullptr;          ///< tells the state's type apart (see `state_kind`)
};

/// One distinct address per state type.
template <typename T>
inline const char state_kind = 0;

/// The state of `slot` as `T`; a module asking for a state it never created (a
/// bug of the module, not of its caller) gets a RuntimeError.
template <typename T>
T &state_of(StateSlot *slot) {
    if (!slot || slot->kind != &state_kind<T>) {
        PyErr_SetString(PyExc_RuntimeError, "the module's state was not created by its body");
        throw py::error_already_set();
    }
    return *static_cast<T *>(slot->data);
}

// ---------------------------------------------------------------------------
// Argument messages

/// The messages of argument binding, one table for the layer and for modules
/// that check an argument themselves. `%U` receives the function's name object
/// (any text a caller may have assigned), `%S` a keyword as `str()` renders it.
namespace messages {
inline constexpr const char positional_count[] = "%.200U() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char unexpected_keyword[] = "%U() got an unexpected keyword argument '%S'";
inline constexpr const char multiple_values[] = "%U got multiple values for keyword argument '%S'";
inline constexpr const char missing_keyword_only[] = "%U() needs keyword-only argument %s";
inline constexpr const char incorrect_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
}  // namespace messages

/// "Argument 'name' has incorrect type (expected T, got U)".
[[noreturn]] void raise_incorrect_type(const char *parameter, PyTypeObject *expected, py::handle value);

/// Raises the incorrect-type error unless `type(value) is expected`.
inline void require_exact_type(py::handle value, PyTypeObject *expected, const char *parameter) {
    if (!Py_IS_TYPE(value.ptr(), expected)) raise_incorrect_type(parameter, expected, value);
}

/// "<callable> got multiple values for keyword argument 'key'", where
/// `callable_text` names the callable as the interpreter does ("f()", "mod.Class.__init__()").
[[noreturn]] void raise_multiple_values(py::handle callable_text, py::handle keyword);

/// The C++ body behind a native function, written with one named parameter per
/// parameter of its signature, in declaration order:
/// `py::object greet(qv::Call &call, py::handle name, py::handle times)` for
/// "greet(name: str, times: int = 1)". A function whose signature declares
/// another count of parameters fails when it is made (at import).
class Body {
public:
    Body() = default;
    template <typename... Arguments>
    Body(py::object (*body)(Call &, Arguments...))  // NOLINT: a body converts implicitly
        : run_(&run_named<sizeof...(Arguments)>),
          target_(reinterpret_cast<void (*)()>(body)),
          arity_(sizeof...(Arguments)) {
        static_assert((std::is_same_v<Arguments, py::handle> && ...), "a body takes each argument as a py::handle");
    }

    /// Runs the body with the arguments bound in `call`.
    py::object operator()(Call &call) const { return run_(call, target_); }
    /// The number of arguments the body takes.
    std::size_t arity() const { return arity_; }

private:
    template <std::size_t Count>
    static py::object run_named(Call &call, void (*target)()) {
        return expand(call, target, std::make_index_sequence<Count>{});
    }
    template <std::size_t... Index>
    static py::object expand(Call &call, void (*target)(), std::index_sequence<Index...>);

    py::object (*run_)(Call &, void (*)()) = nullptr;  ///< calls `target_` with the call's arguments
    void (*target_)() = nullptr;                       ///< the body, as written
    std::size_t arity_ = 0;                            ///< its argument count
};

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
    /// A name of the function's module, read now, as a Python function reads
    /// its globals (then the built-ins). The name is interned once per process.
    py::object global(const char *name) const;
    /// The same for an interned name (`QV_NAME("open")`).
    py::object global(PyObject *name) const;
    /// The module namespace of the function.
    py::dict globals() const;
    /// The native function being called.
    py::handle function() const { return function_; }
    /// The extra object the function was created with (None when none was given).
    py::handle data() const;
    /// The state the function's module body created with `m.state<T>()`.
    template <typename T>
    T &state() const { return state_of<T>(state_slot()); }

    /// `values` holds one argument per parameter of the function's signature.
    Call(PyObject *function, PyObject **values) : function_(function), values_(values) {}

private:
    friend class Body;  // hands the bound arguments to the body by name

    /// The argument bound to parameter `index` (a tuple for *args, a dict for **kwargs).
    py::handle operator[](std::size_t index) const { return values_[index]; }
    StateSlot *state_slot() const;

    PyObject *function_;  ///< the native function being called
    PyObject **values_;   ///< the bound arguments, in declaration order
};

template <std::size_t... Index>
py::object Body::expand(Call &call, void (*target)(), std::index_sequence<Index...>) {
    using Target = py::object (*)(Call &, std::conditional_t<Index == Index, py::handle, void>...);
    return reinterpret_cast<Target>(target)(call, call[Index]...);
}

/// Options of a native function beyond its signature and body.
struct FunctionSpec {
    const char *signature = nullptr;  ///< the one-line Python signature
    Body body;                        ///< the implementation
    const char *doc = nullptr;        ///< `__doc__`, or nullptr for None
    const char *qualname_prefix = nullptr;  ///< "Class" for methods: qualname becomes "Class.name"
};

/// Creates a native function whose defaults are evaluated now in `globals`.
py::object make_function(const FunctionSpec &spec, py::dict globals, py::object data = py::none());

/// The native function type: one type object for the whole package, shared by
/// every module (`type(a) is type(b)` for functions of two modules).
PyTypeObject *native_function_type();

// ---------------------------------------------------------------------------
// Errors

/// True for errors of the `Exception` family: the only ones this system catches.
inline bool is_ordinary(const py::error_already_set &error) { return error.matches(PyExc_Exception); }

/// `try: return body() except Exception as error: return handler(error)`.
/// Interrupts and exit requests pass through untouched; `handler` receives the
/// caught `py::error_already_set` and returns what `body` would have (or
/// nothing, for a body that returns nothing).
template <typename Body, typename Handler>
auto try_except(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!is_ordinary(error)) throw;
        return handler(error);
    }
}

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

/// `str(object)` as UTF-8.
std::string text_of(py::handle object);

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
/// mappings, trees), counted as a Python call is counted: against the
/// interpreter's recursion limit (`sys.getrecursionlimit()`) and against its C
/// stack budget, so too deep a walk raises RecursionError instead of
/// overflowing the C stack. On 3.13 `Py_EnterRecursiveCall` counts only the C
/// budget, which allows far deeper recursion than the limit a caller set.
/// A walk whose depth the recursion limit must not cap (a deep but finite
/// graph is walked whole) counts the C stack budget alone.
class RecursionGuard {
public:
    enum class Budget : unsigned char {
        calls_and_stack,  ///< the recursion limit and the C stack budget
        stack_only,       ///< the C stack budget alone
    };

    /// `where` completes the message: "maximum recursion depth exceeded" + where.
    explicit RecursionGuard(const char *where, Budget budget = Budget::calls_and_stack)
        : thread_(budget == Budget::calls_and_stack ? PyThreadState_Get() : nullptr) {
        if (thread_) {
            if (thread_->py_recursion_remaining <= 0) {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
                throw py::error_already_set();
            }
            --thread_->py_recursion_remaining;
        }
        if (Py_EnterRecursiveCall(where)) {
            if (thread_) ++thread_->py_recursion_remaining;
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() {
        Py_LeaveRecursiveCall();
        if (thread_) ++thread_->py_recursion_remaining;
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    PyThreadState *thread_;  ///< the thread whose call budget this level holds; null for the stack alone
};

// ---------------------------------------------------------------------------
// Numbers and lines

/// A Python int as a C++ number, clamped to the range of `long long`: a count
/// or budget beyond the range still compares with any reachable count as
/// Python would compare it. Raises what `__index__` raises for a non-integer.
inline long long clamped_integer(py::handle number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return value;
}

/// Outside text (an error message, a path, a model or file name, a metric key)
/// made safe to embed in a line that rich reads as markup:
/// `rich.markup.escape(str(text))`, so "[/x]" or "[a-z]" prints as written.
py::object escape_markup(py::handle text);

/// `print(line)` through the module's own `print` global, which a caller may
/// have replaced or which may be rich's.
void print_line(const Call &call, py::handle line);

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
    /// Any other class attribute.
    ClassBuilder &attr(const char *name, py::handle value);
    ClassBuilder &doc(const char *text);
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
    /// A module body's view of `globals`; its state slot is the namespace's own
    /// (created here when the namespace has none yet).
    explicit Module(py::dict globals);

    py::dict globals() const { return globals_; }
    /// True when the body runs as the main program.
    bool is_main() const;
    std::string name() const;

    /// `import a.b.c` bound under `as` (default: the whole dotted module under its last part).
    py::object import(const char *module, const char *as = nullptr);
    /// `from module import a, b`.
    void from(const char *module, std::initializer_list<const char *> names);
    /// Binds any value as a module global.
    void bind(const char *name, py::handle value);
    /// Reads a module global (or built-in) now.
    py::object global(const char *name) const;

    /// Defines a module-level native function and binds it under its name.
    py::object def(const char *signature, Body body, const char *doc = nullptr);
    /// Starts a class whose bases are the given module globals (or objects).
    ClassBuilder class_(const char *name, py::tuple bases = py::tuple(), py::dict keywords = py::dict());

    /// The module's typed state, created from `arguments` at the first request
    /// (normally at the top of the module body) and reached later through
    /// `call.state<T>()` by every function of this module instance.
    template <typename T, typename... Arguments>
    T &state(Arguments &&...arguments) {
        if (!slot_->data) {
            slot_->data = new T(std::forward<Arguments>(arguments)...);
            slot_->destroy = [](void *data) { delete static_cast<T *>(data); };
            slot_->kind = &state_kind<T>;
        }
        return state_of<T>(slot_);
    }

private:
    py::dict globals_;
    StateSlot *slot_;   ///< owned by a capsule in the namespace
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
