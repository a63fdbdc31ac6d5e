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

#include <array>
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
struct StateSlot;

/// One distinct address per state type.
template <typename T>
inline const char state_kind = 0;

/// The state in `slot`, checked to be of the kind asked for; a module asking
/// for a state it never created (a bug of the module, not of its caller) gets
/// a RuntimeError.
void *state_data(const StateSlot *slot, const void *kind);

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
    /// The items of the closure data the function was made with, a tuple of
    /// `Count` objects, to be named where they are read:
    /// `auto [scorer, layer_name] = call.data<2>();`. Data of another shape (a
    /// bug of the module) raises RuntimeError.
    template <std::size_t Count>
    std::array<py::handle, Count> data() const {
        PyObject *items = checked_data(Count);
        std::array<py::handle, Count> named;
        for (std::size_t i = 0; i < Count; ++i) named[i] = PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(i));
        return named;
    }
    /// The state the function's module body created with `m.state<T>()`.
    template <typename T>
    T &state() const { return *static_cast<T *>(state_data(state_slot(), &state_kind<T>)); }

    /// `values` holds one argument per parameter of the function's signature.
    Call(PyObject *function, PyObject **values) : function_(function), values_(values) {}

private:
    friend class Body;  // hands the bound arguments to the body by name

    /// The argument bound to parameter `index` (a tuple for *args, a dict for **kwargs).
    py::handle operator[](std::size_t index) const { return values_[index]; }
    StateSlot *state_slot() const;
    /// The closure data as a tuple of `count` items, or RuntimeError.
    PyObject *checked_data(std::size_t count) const;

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
    /// The module's `__name__`.
    py::object name() const;

    /// `import a.b.c as name` when `as` is given; otherwise `import a.b.c`,
    /// which binds the top package `a`, as the statement does. Returns the
    /// module named, `a.b.c`, either way.
    py::object import(const char *module, const char *as = nullptr);
    /// `from module import a, b`.
    void from(const char *module, std::initializer_list<const char *> names);
    /// Binds any value as a module global.
    void bind(const char *name, py::handle value);
    /// The module's `__doc__`, which `help(module)` shows.
    void doc(const char *text);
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
        if (!has_state())
            adopt_state(new T(std::forward<Arguments>(arguments)...), [](void *data) { delete static_cast<T *>(data); },
                        &state_kind<T>);
        return *static_cast<T *>(state_data(slot_, &state_kind<T>));
    }

private:
    /// Whether the body already created the state.
    bool has_state() const;
    /// Hands `data`, deleted by `destroy`, to the namespace's slot.
    void adopt_state(void *data, void (*destroy)(void *), const void *kind);

    py::dict globals_;
    StateSlot *slot_;   ///< owned by a capsule in the namespace
};

/// The function a module body is written as.
using ModuleBody = void (*)(Module &);

/// Runs `body` into `module`'s namespace. The launcher runs the same body into a
/// fresh module named "__main__" (see quelvar_sdk/fast/main.py).
void run_module_body(py::module_ module, ModuleBody body);

/// The work of a module's init function: ImportError in any interpreter but
/// the main one, before the binding library or the module makes anything
/// there (see module.cpp); otherwise `definition`, for multi-phase
/// initialisation.
PyObject *init_module(PyModuleDef &definition) noexcept;

/// The work of a module's exec slot: runs `body` into the module, once per
/// spec name, as the binding library's own modules are run (the launcher
/// relies on it); an error becomes the ImportError the binding library raises.
int exec_module(PyObject *module, ModuleBody body) noexcept;

}  // namespace qv

/// Declares a module: `QV_MODULE(inspect) { m.def(...); }` where `m` is the `qv::Module`.
#define QV_MODULE(NAME)                                                                              \
    static void qv_module_body_##NAME(::qv::Module &m);                                             \
    static int qv_module_exec_##NAME(PyObject *module) {                                            \
        return ::qv::exec_module(module, &qv_module_body_##NAME);                                   \
    }                                                                                                \
    PYBIND11_PLUGIN_IMPL(NAME) {                                                                     \
        PYBIND11_CHECK_PYTHON_VERSION                                                                \
        static ::pybind11::detail::slots_array slots = ::pybind11::detail::init_slots(&qv_module_exec_##NAME); \
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, slots.data(), \
                                      nullptr, nullptr, nullptr};                                    \
        return ::qv::init_module(definition);                                                        \
    }                                                                                                \
    static void qv_module_body_##NAME(::qv::Module &m)
