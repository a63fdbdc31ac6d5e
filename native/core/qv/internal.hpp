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

}  // namespace qv
