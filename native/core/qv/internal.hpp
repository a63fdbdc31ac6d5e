// What the layer's own sources share and modules never use.
#pragma once

#include "qv/binding.hpp"

namespace qv {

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
/// the thread runs a native function it waits for the process to exit instead
/// of unwinding. CPython 3.13 ends a daemon thread that tries to take the GIL
/// back after finalisation began with `pthread_exit`, whose unwinding would run
/// the body's C++ destructors with no thread state (and terminate the process
/// at the first `noexcept` frame); later CPython releases make it wait.
void hold_thread_at_exit_slow();

/// Called on every native call: after the thread's first, it costs one
/// thread-local test.
inline void hold_thread_at_exit() {
    if (!thread_held_at_exit) [[unlikely]] hold_thread_at_exit_slow();
}

}  // namespace qv
