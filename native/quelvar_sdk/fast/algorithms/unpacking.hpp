// `a, b, ... = value` as the interpreter runs it: the same steps over the
// value's iterator and the same errors, for results that come from code a
// caller may have replaced.
#pragma once

#include "qv/binding.hpp"

#include <cstddef>
#include <vector>

namespace quelvar::unpacking {

namespace py = pybind11;

/// The `count` values of `value`, or the interpreter's TypeError or ValueError.
inline std::vector<py::object> unpack(py::handle value, int count) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    std::vector<py::object> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int taken = 0; taken < count; ++taken) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, taken);
            throw py::error_already_set();
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

}  // namespace quelvar::unpacking
