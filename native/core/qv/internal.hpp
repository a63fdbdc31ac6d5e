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

/// Held while a native function's body runs on this thread. When the
/// interpreter finalises, CPython 3.13 ends a daemon thread that tries to take
/// the GIL back with `pthread_exit`, whose unwinding would run the body's C++
/// destructors with no thread state (and terminate the process at the first
/// `noexcept` frame). While frames are held, such a thread instead waits until
/// the process ends, as later CPython releases make it wait.
class NativeFrames {
public:
    NativeFrames();
    ~NativeFrames();
    NativeFrames(const NativeFrames &) = delete;
    NativeFrames &operator=(const NativeFrames &) = delete;
};

}  // namespace qv
