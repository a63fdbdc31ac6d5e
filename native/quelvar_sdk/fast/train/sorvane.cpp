// quelvar_sdk.fast.train.sorvane: the adaptive log buffer.
//
// A bounded list of training records that keeps every record on one grid of
// steps: only records whose step is a multiple of the stride stay, and when a
// stored record overfills the list the stride grows and the whole list is
// thinned to the new grid. Steps and stride follow Python's integer rules, so a
// run of any length or a step of any size behaves as the interpreter would.
#include "qv/binding.hpp"

#include "log_buffer_stride.hpp"

#include <cstdint>
#include <optional>

namespace {

namespace py = pybind11;
using qv::Call;
namespace stride = quelvar::log_buffer;

/// Interned attribute and key names, made once when the module is imported.
struct Names {
    PyObject *step;         ///< "step", the one key the buffer reads of an entry
    PyObject *max_size;     ///< "max_size"
    PyObject *logs;         ///< "logs"
    PyObject *skip_factor;  ///< "skip_factor"
    PyObject *downsample;   ///< "_downsample"
    PyObject *get;          ///< "get"
    PyObject *append;       ///< "append"
};
Names names;

/// The class as built at import, and its type version then. While an instance is
/// of exactly this class and the class is unchanged, its fields can only live in
/// the instance dictionary and its methods are ours, so `add` reads the
/// dictionary directly and calls the downsampling without a method lookup.
struct FastPath {
    PyTypeObject *buffer_class = nullptr;  ///< strong reference, kept for the process
    unsigned int version_tag = 0;          ///< 0 when the class could not be tagged
};
FastPath fast_path;

// ---------------------------------------------------------------------------
// Steps and strides on Python objects

std::optional<std::int64_t> small_int(PyObject *value) {
    if (!PyLong_CheckExact(value)) return std::nullopt;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value)))
        return static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(value)));
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// `step % stride != 0` is false: the entry lies on the grid.
bool on_grid(PyObject *step, PyObject *stride_value) {
    auto small_step = small_int(step), small_stride = small_int(stride_value);
    if (small_step && small_stride)
        if (auto answer = stride::on_stride(*small_step, *small_stride)) return *answer;
    py::object remainder = py::reinterpret_steal<py::object>(PyNumber_Remainder(step, stride_value));
    if (!remainder) throw py::error_already_set();
    int off_grid = PyObject_RichCompareBool(remainder.ptr(), py::int_(0).ptr(), Py_NE);
    if (off_grid < 0) throw py::error_already_set();
    return off_grid == 0;
}

// An entry's value under "step", or 0 when it has none.
py::object step_of(PyObject *entry) {
    if (PyDict_CheckExact(entry)) {
        PyObject *step = nullptr;
        if (PyDict_GetItemRef(entry, names.step, &step) < 0) throw py::error_already_set();
        return step ? py::reinterpret_steal<py::object>(step) : py::object(py::int_(0));
    }
    return py::reinterpret_borrow<py::object>(entry).attr(names.get)(names.step, 0);
}

// ---------------------------------------------------------------------------
// Fields

bool takes_fast_path(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    return type == fast_path.buffer_class && fast_path.version_tag != 0 &&
           type->tp_version_tag == fast_path.version_tag;
}

// A field of `self`; `instance_dict` is the instance dictionary on the fast path,
// null otherwise. A field missing from the dictionary is looked up the ordinary
// way, so the error is the interpreter's own.
py::object field(PyObject *self, PyObject *instance_dict, PyObject *name) {
    if (instance_dict) {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(instance_dict, name, &value) < 0) throw py::error_already_set();
        if (value) return py::reinterpret_steal<py::object>(value);
    }
    PyObject *value = PyObject_GetAttr(self, name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void set_field(PyObject *self, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(self, name, value.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t length_of(PyObject *sequence) {
    if (PyList_CheckExact(sequence)) return PyList_GET_SIZE(sequence);
    Py_ssize_t size = PyObject_Size(sequence);
    if (size < 0) throw py::error_already_set();
    return size;
}

// `size > max_size`, as the interpreter compares them.
bool overfilled(Py_ssize_t size, PyObject *max_size) {
    if (auto capacity = small_int(max_size)) return static_cast<std::int64_t>(size) > *capacity;
    int greater = PyObject_RichCompareBool(py::int_(size).ptr(), max_size, Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater == 1;
}

// ---------------------------------------------------------------------------
// AdaptiveLogBuffer

py::object buffer_init(Call &call) {
    PyObject *self = call[0].ptr();
    set_field(self, names.max_size, call[1]);
    set_field(self, names.logs, py::list());
    set_field(self, names.skip_factor, py::int_(1));
    return py::none();
}

void downsample(PyObject *self) {
    py::object logs = field(self, nullptr, names.logs);
    py::object max_size = field(self, nullptr, names.max_size);
    const Py_ssize_t old_size = length_of(logs.ptr());

    // The ceiling of the exact quotient: -(-old_size // max_size).
    py::object ratio;
    std::optional<std::int64_t> small_ratio;
    if (auto capacity = small_int(max_size.ptr())) small_ratio = stride::ceil_ratio(old_size, *capacity);
    if (small_ratio) {
        ratio = py::int_(*small_ratio);
    } else {
        py::object negative_size = py::int_(-static_cast<long long>(old_size));
        py::object floored = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(negative_size.ptr(), max_size.ptr()));
        if (!floored) throw py::error_already_set();
        ratio = py::reinterpret_steal<py::object>(PyNumber_Negative(floored.ptr()));
        if (!ratio) throw py::error_already_set();
    }

    // The stride grows before the filter, which then uses the new stride.
    py::object old_stride = field(self, nullptr, names.skip_factor);
    py::object new_stride;
    auto small_stride = small_int(old_stride.ptr()), small_ratio_value = small_int(ratio.ptr());
    std::optional<std::int64_t> grown;
    if (small_stride && small_ratio_value) grown = stride::grow_stride(*small_stride, *small_ratio_value);
    if (grown) {
        new_stride = py::int_(*grown);
    } else {
        new_stride = py::reinterpret_steal<py::object>(PyNumber_Multiply(old_stride.ptr(), ratio.ptr()));
        if (!new_stride) throw py::error_already_set();
    }
    set_field(self, names.skip_factor, new_stride);

    // A new list: a list handed out by `to_list` before keeps what it had.
    py::list kept;
    for (py::handle entry : logs) {
        py::object step = step_of(entry.ptr());
        if (on_grid(step.ptr(), new_stride.ptr())) kept.append(entry);
    }
    set_field(self, names.logs, kept);
}

py::object buffer_downsample(Call &call) {
    downsample(call[0].ptr());
    return py::none();
}

py::object buffer_add(Call &call) {
    PyObject *self = call[0].ptr();
    PyObject *entry = call[1].ptr();  // exactly a dict: the signature tests it

    py::object instance_dict;
    if (takes_fast_path(self)) {
        instance_dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self, nullptr));
        if (!instance_dict) throw py::error_already_set();
    }

    PyObject *step = nullptr;
    if (PyDict_GetItemRef(entry, names.step, &step) < 0) throw py::error_already_set();
    py::object step_value = step ? py::reinterpret_steal<py::object>(step) : py::object(py::int_(0));
    py::object skip_factor = field(self, instance_dict.ptr(), names.skip_factor);
    if (!on_grid(step_value.ptr(), skip_factor.ptr())) return py::none();

    py::object logs = field(self, instance_dict.ptr(), names.logs);
    if (PyList_CheckExact(logs.ptr())) {
        if (PyList_Append(logs.ptr(), entry) < 0) throw py::error_already_set();
    } else {
        logs.attr(names.append)(py::handle(entry));
    }

    // Only a stored entry can start a downsampling.
    py::object max_size = field(self, instance_dict.ptr(), names.max_size);
    if (!overfilled(length_of(logs.ptr()), max_size.ptr())) return py::none();

    bool own_downsample = false;
    if (instance_dict) {
        int shadowed = PyDict_Contains(instance_dict.ptr(), names.downsample);
        if (shadowed < 0) throw py::error_already_set();
        own_downsample = shadowed == 0;
    }
    if (own_downsample) {
        downsample(self);
    } else {
        py::reinterpret_borrow<py::object>(self).attr(names.downsample)();
    }
    return py::none();
}

py::object buffer_to_list(Call &call) { return field(call[0].ptr(), nullptr, names.logs); }

PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;  // kept for the life of the process
}

}  // namespace

QV_MODULE(sorvane) {
    m.from("typing", {"Any", "Dict", "List"});

    names = Names{intern("step"), intern("max_size"), intern("logs"), intern("skip_factor"),
                  intern("_downsample"), intern("get"), intern("append")};

    py::object buffer_class =
        m.class_("AdaptiveLogBuffer")
            .method("__init__(self, max_size: int = 2000)", buffer_init)
            .method("add(self, log_entry: Dict[str, Any]) -> None", buffer_add)
            .method("_downsample(self) -> None", buffer_downsample)
            .method("to_list(self) -> List[Dict[str, Any]]", buffer_to_list)
            .build();

    auto *type = reinterpret_cast<PyTypeObject *>(buffer_class.ptr());
    Py_XDECREF(fast_path.buffer_class);
    fast_path.buffer_class = reinterpret_cast<PyTypeObject *>(buffer_class.inc_ref().ptr());
    fast_path.version_tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}
