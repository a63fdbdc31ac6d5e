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

/// What the module keeps of the class it built. While an instance is of
/// exactly this class and the class is unchanged (its type version is the one
/// taken at import), its fields can only live in the instance dictionary and
/// its methods are ours, so `add` reads the dictionary directly and calls the
/// downsampling without a method lookup.
struct SorvaneState {
    py::object buffer_class;        ///< the class as built at import
    unsigned int version_tag = 0;   ///< its type version then; 0 when it could not be tagged
};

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
    py::object remainder = qv::steal(PyNumber_Remainder(step, stride_value));
    return !qv::compare(remainder, py::int_(0), Py_NE);
}

// An entry's value under "step", or 0 when it has none.
py::object step_of(py::handle entry) { return qv::get_or(entry, QV_NAME("step"), py::int_(0)); }

// ---------------------------------------------------------------------------
// Fields

bool takes_fast_path(const Call &call, py::handle self) {
    const SorvaneState &state = call.state<SorvaneState>();
    PyTypeObject *type = Py_TYPE(self.ptr());
    return reinterpret_cast<PyObject *>(type) == state.buffer_class.ptr() && state.version_tag != 0 &&
           type->tp_version_tag == state.version_tag;
}

// A field of `self`; `instance_dict` is the instance dictionary on the fast path,
// null otherwise. A field missing from the dictionary is looked up the ordinary
// way, so the error is the interpreter's own.
py::object field(py::handle self, PyObject *instance_dict, PyObject *name) {
    if (instance_dict) {
        PyObject *value = nullptr;
        qv::check(PyDict_GetItemRef(instance_dict, name, &value));
        if (value) return py::reinterpret_steal<py::object>(value);
    }
    return qv::get_attr(self, name);
}

Py_ssize_t length_of(PyObject *sequence) {
    if (PyList_CheckExact(sequence)) return PyList_GET_SIZE(sequence);
    return qv::length(sequence);
}

// `size > max_size`, as the interpreter compares them.
bool overfilled(Py_ssize_t size, PyObject *max_size) {
    if (auto capacity = small_int(max_size)) return static_cast<std::int64_t>(size) > *capacity;
    return qv::compare(py::int_(size), max_size, Py_GT);
}

// ---------------------------------------------------------------------------
// AdaptiveLogBuffer

py::object buffer_init(Call &, py::handle self, py::handle max_size) {
    qv::set_attr(self, QV_NAME("max_size"), max_size);
    qv::set_attr(self, QV_NAME("logs"), py::list());
    qv::set_attr(self, QV_NAME("skip_factor"), py::int_(1));
    return py::none();
}

void downsample(py::handle self) {
    py::object logs = field(self, nullptr, QV_NAME("logs"));
    py::object max_size = field(self, nullptr, QV_NAME("max_size"));
    const Py_ssize_t old_size = length_of(logs.ptr());

    // The ceiling of the exact quotient: -(-old_size // max_size).
    py::object ratio;
    std::optional<std::int64_t> small_ratio;
    if (auto capacity = small_int(max_size.ptr())) small_ratio = stride::ceil_ratio(old_size, *capacity);
    if (small_ratio) {
        ratio = py::int_(*small_ratio);
    } else {
        py::object negative_size = py::int_(-static_cast<long long>(old_size));
        py::object floored = qv::steal(PyNumber_FloorDivide(negative_size.ptr(), max_size.ptr()));
        ratio = qv::steal(PyNumber_Negative(floored.ptr()));
    }

    // The stride grows before the filter, which then uses the new stride.
    py::object old_stride = field(self, nullptr, QV_NAME("skip_factor"));
    py::object new_stride;
    auto small_stride = small_int(old_stride.ptr()), small_ratio_value = small_int(ratio.ptr());
    std::optional<std::int64_t> grown;
    if (small_stride && small_ratio_value) grown = stride::grow_stride(*small_stride, *small_ratio_value);
    if (grown) {
        new_stride = py::int_(*grown);
    } else {
        new_stride = qv::steal(PyNumber_Multiply(old_stride.ptr(), ratio.ptr()));
    }
    qv::set_attr(self, QV_NAME("skip_factor"), new_stride);

    // A new list: a list handed out by `to_list` before keeps what it had.
    py::list kept;
    for (py::handle entry : logs) {
        py::object step = step_of(entry);
        if (on_grid(step.ptr(), new_stride.ptr())) kept.append(entry);
    }
    qv::set_attr(self, QV_NAME("logs"), kept);
}

py::object buffer_downsample(Call &, py::handle self) {
    downsample(self);
    return py::none();
}

py::object buffer_add(Call &call, py::handle self, py::handle log_entry) {
    PyObject *entry = log_entry.ptr();  // exactly a dict: the signature tests it

    py::object instance_dict;
    if (takes_fast_path(call, self)) {
        instance_dict = qv::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    }

    py::object step_value = step_of(log_entry);
    py::object skip_factor = field(self, instance_dict.ptr(), QV_NAME("skip_factor"));
    if (!on_grid(step_value.ptr(), skip_factor.ptr())) return py::none();

    py::object logs = field(self, instance_dict.ptr(), QV_NAME("logs"));
    if (PyList_CheckExact(logs.ptr())) {
        qv::check(PyList_Append(logs.ptr(), entry));
    } else {
        qv::call_method(logs, QV_NAME("append"), entry);
    }

    // Only a stored entry can start a downsampling.
    py::object max_size = field(self, instance_dict.ptr(), QV_NAME("max_size"));
    if (!overfilled(length_of(logs.ptr()), max_size.ptr())) return py::none();

    bool own_downsample = false;
    if (instance_dict) {
        int shadowed = PyDict_Contains(instance_dict.ptr(), QV_NAME("_downsample"));
        qv::check(shadowed);
        own_downsample = shadowed == 0;
    }
    if (own_downsample) {
        downsample(self);
    } else {
        qv::call_method(self, QV_NAME("_downsample"));
    }
    return py::none();
}

py::object buffer_to_list(Call &, py::handle self) { return qv::get_attr(self, QV_NAME("logs")); }

}  // namespace

QV_MODULE(sorvane) {
    m.doc("The adaptive log buffer.\n"
          "\n"
          "AdaptiveLogBuffer is a bounded list of training records kept on one grid of\n"
          "steps: only records whose step is a multiple of the stride stay, and when the\n"
          "list overfills, the stride grows and the whole list is thinned to the new grid.");
    m.from("typing", {"Any", "Dict", "List"});

    SorvaneState &state = m.state<SorvaneState>();

    py::object buffer_class =
        m.class_("AdaptiveLogBuffer")
            .method("__init__(self, max_size: int = 2000)", buffer_init)
            .method("add(self, log_entry: Dict[str, Any]) -> None", buffer_add)
            .method("_downsample(self) -> None", buffer_downsample)
            .method("to_list(self) -> List[Dict[str, Any]]", buffer_to_list)
            .build();

    auto *type = reinterpret_cast<PyTypeObject *>(buffer_class.ptr());
    state.buffer_class = buffer_class;
    state.version_tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}
