// What the layer's own sources share and modules never use.
#pragma once

#include "qv/binding.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// ---------------------------------------------------------------------------
// Signatures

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

// ---------------------------------------------------------------------------
// Module state

/// Where a module namespace keeps its state, owned by a capsule in the namespace.
struct StateSlot {
    void *data = nullptr;                ///< the state, or null before the body creates it
    void (*destroy)(void *) = nullptr;   ///< deletes `data` as its own type
    const void *kind = nullptr;          ///< tells the state's type apart (see `state_kind`)
};

/// The name of the capsule that holds a module namespace's state slot.
inline constexpr const char state_capsule_name[] = "quelvar_sdk.fast.module_state";

/// The capsule of `globals`' state slot as a new reference; nullptr when the
/// namespace has none (with an error set only when the lookup failed).
PyObject *find_state_capsule(PyObject *globals);

/// `name` read from `globals`, then from the built-ins, as a Python function
/// reads a global; NameError when neither has it.
py::object lookup_global(PyObject *globals, PyObject *name);

/// Whether this thread is already held at the interpreter's end (below).
extern constinit thread_local bool thread_held_at_exit;

/// Registers this thread, once, so that when the interpreter finalises while
/// the thread runs native code it waits for the process to exit instead of
/// unwinding. CPython 3.13 ends a daemon thread that tries to take the GIL
/// back after finalisation began with `pthread_exit`, whose unwinding would run
/// the body's C++ destructors with no thread state (and terminate the process
/// at the first `noexcept` frame); later CPython releases make it wait.
void hold_thread_at_exit_slow();

/// Called wherever native code is entered (every function call, module body
/// and slot that may run Python code): after the thread's first, it costs one
/// thread-local test.
inline void hold_thread_at_exit() {
    if (!thread_held_at_exit) [[unlikely]] hold_thread_at_exit_slow();
}

}  // namespace qv
