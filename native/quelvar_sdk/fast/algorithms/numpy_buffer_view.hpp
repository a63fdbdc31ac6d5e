// Views of NumPy arrays through the buffer protocol, for the shift-detection
// modules' native paths: exact ndarrays of native-order float32 or float64 only,
// so that a native path never meets a layout whose arithmetic it would get wrong.
#pragma once

#include "qv/binding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quelvar::numpy_buffer {

namespace py = pybind11;

/// The element types the native paths handle.
enum class ElementType { unsupported, float32, float64 };

/// A buffer view released when it goes out of scope.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }

    /// Takes a strided, formatted view of `object`; false (and no error set) when it has none.
    bool acquire(py::handle object, bool writable = false) {
        release();
        int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }

    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    const Py_buffer &view() const { return view_; }

    /// float32 or float64 in native byte order, aligned, or unsupported.
    ElementType element_type() const {
        if (!held_ || !view_.format) return ElementType::unsupported;
        const char *format = view_.format;
        if (*format == '@' || *format == '=') ++format;
        else if (*format == '<') {
            const std::uint16_t probe = 1;
            char first;
            std::memcpy(&first, &probe, 1);
            if (first != 1) return ElementType::unsupported;  // a big-endian host
            ++format;
        }
        if (std::strcmp(format, "f") == 0 && view_.itemsize == 4) return aligned(4) ? ElementType::float32 : ElementType::unsupported;
        if (std::strcmp(format, "d") == 0 && view_.itemsize == 8) return aligned(8) ? ElementType::float64 : ElementType::unsupported;
        return ElementType::unsupported;
    }

private:
    bool aligned(std::size_t size) const {
        if (reinterpret_cast<std::uintptr_t>(view_.buf) % size) return false;
        for (int axis = 0; axis < view_.ndim; ++axis)
            if (view_.strides[axis] % static_cast<Py_ssize_t>(size)) return false;
        return true;
    }

    Py_buffer view_{};
    bool held_ = false;
};

/// NumPy's objects a native path compares with what it meets, imported by a
/// module body into its own state: a replaced `np` global, an array of another
/// type or a generator of another kind turns the native path off.
struct NumpyHandles {
    py::object module;             ///< NumPy itself
    py::object ndarray;            ///< `numpy.ndarray`
    py::object random_state;       ///< `numpy.random.RandomState`
    py::object mt19937;            ///< `numpy.random.MT19937`
    py::object permutation;        ///< `numpy.random.permutation`, the global generator's bound method
    py::object float32, float64;   ///< the two element types the native paths handle

    static NumpyHandles import() {
        NumpyHandles handles;
        handles.module = py::module_::import("numpy");
        py::object random = handles.module.attr("random");
        handles.ndarray = handles.module.attr("ndarray");
        handles.random_state = random.attr("RandomState");
        handles.mt19937 = random.attr("MT19937");
        handles.permutation = random.attr("permutation");
        handles.float32 = handles.module.attr("float32");
        handles.float64 = handles.module.attr("float64");
        return handles;
    }

    bool is_exact_ndarray(py::handle object) const {
        return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr());
    }
};

}  // namespace quelvar::numpy_buffer
