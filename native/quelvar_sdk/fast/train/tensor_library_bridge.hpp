// The analysers' bridge to ATen, the tensor library's C++ core: their hooks
// run once per hooked layer per batch, and calling tensor operations here
// instead of through the library's Python bindings spares each operation the
// Python argument parsing.
//
// Only tensors of the library's own classes take this road; a subclass, a
// replaced `torch.no_grad` or an overridden method sends the caller back to
// its Python path, so nothing observable differs.
#pragma once

#include "qv/binding.hpp"

#if __has_include(<ATen/core/Tensor.h>)
#define QUELVAR_HAS_ATEN 1

#include <ATen/core/Tensor.h>
#include <ATen/core/grad_mode.h>
#include <c10/util/MaybeOwned.h>

#include <optional>

// What the tensor library's Python extension exports, declared as its own
// headers declare it (they cannot be included beside this build's pybind11).
#pragma GCC visibility push(default)
PyObject *THPVariable_Wrap(const at::TensorBase &tensor);
extern PyObject *THPVariableClass;
extern PyObject *ParameterClass;
#pragma GCC visibility pop

namespace quelvar::aten {

namespace py = pybind11;

/// A Python tensor object, laid out as the tensor library lays it out.
struct PythonTensor {
    PyObject_HEAD
    c10::MaybeOwned<at::Tensor> tensor;  ///< the C++ tensor the object stands for
};

/// A Python dtype object, laid out as the tensor library lays it out.
struct PythonDtype {
    PyObject_HEAD
    at::ScalarType scalar_type;  ///< the C++ element type the object names
};

/// True for objects of exactly the library's tensor or parameter class.
inline bool is_plain_tensor(py::handle object) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(object.ptr()));
    return THPVariableClass && (type == THPVariableClass || type == ParameterClass);
}

/// The C++ tensor of a plain Python tensor (see `is_plain_tensor`).
inline const at::Tensor &tensor_of(py::handle object) {
    return *reinterpret_cast<PythonTensor *>(object.ptr())->tensor;
}

/// A Python tensor object for `tensor`.
inline py::object wrap(const at::Tensor &tensor) {
    return qv::steal(THPVariable_Wrap(tensor));
}

/// The element type a `torch.dtype` object names; none for anything else.
inline std::optional<at::ScalarType> scalar_type_of(py::handle dtype, py::handle dtype_class) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(dtype.ptr())) != dtype_class.ptr()) return std::nullopt;
    return reinterpret_cast<PythonDtype *>(dtype.ptr())->scalar_type;
}

/// True when the running torch is the release this module was compiled
/// against: another release's C++ objects may be laid out differently, so
/// under it the hooks keep their Python road.
inline bool built_for_running_torch(py::handle torch) {
#ifdef QUELVAR_TORCH_BUILD_VERSION
    py::object running = py::reinterpret_borrow<py::object>(torch).attr("__version__");
    return qv::compare(py::str(running), py::str(QUELVAR_TORCH_BUILD_VERSION), Py_EQ);
#else
    (void)torch;
    return false;
#endif
}

/// True while no `__torch_function__` mode is active: the library's Python
/// methods would hand every call to such a mode, so the C++ road must not run.
inline bool without_function_modes(py::handle torch) {
    py::object length = qv::call_method(qv::get_attr(torch, QV_NAME("_C")), QV_NAME("_len_torch_function_stack"));
    long modes = PyLong_AsLong(length.ptr());
    if (modes == -1 && PyErr_Occurred()) throw py::error_already_set();
    return modes == 0;
}

/// A Python integer as a C++ one, when it fits.
inline std::optional<int64_t> small_integer(py::handle number) {
    if (!PyLong_CheckExact(number.ptr())) return std::nullopt;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

/// Runs `body`, turning a C++ error of the tensor library into the Python
/// error its bindings would raise for it. A body that releases the GIL has it
/// back before the error is turned.
template <typename Block>
auto translating_errors(Block &&body) {
    try {
        return body();
    } catch (const c10::IndexError &error) {
        throw py::index_error(error.what_without_backtrace());
    } catch (const c10::ValueError &error) {
        throw py::value_error(error.what_without_backtrace());
    } catch (const c10::TypeError &error) {
        throw py::type_error(error.what_without_backtrace());
    } catch (const c10::Error &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what_without_backtrace());
        throw py::error_already_set();
    }
}

}  // namespace quelvar::aten

#endif

namespace quelvar::aten {

/// Whether an analyser's hooks may take the direct ATen road: it was built,
/// and for the torch release that is running. Binds the module's
/// `_aten_road_built_for`, the release the road was built against (None in a
/// build without the road), so a test tells a build that never had the road
/// from one whose road is not taken.
inline bool choose_road(qv::Module &m) {
#if defined(QUELVAR_HAS_ATEN) && defined(QUELVAR_TORCH_BUILD_VERSION)
    m.bind("_aten_road_built_for", pybind11::str(QUELVAR_TORCH_BUILD_VERSION));
    return built_for_running_torch(m.global("torch"));
#else
    m.bind("_aten_road_built_for", pybind11::none());
    return false;
#endif
}

}  // namespace quelvar::aten
