// quelvar_sdk.fast._binding_probe: functions that exist only to exercise the
// binding layer's argument rules from the tests and the benchmarks.
#include "qv/binding.hpp"

namespace {

namespace py = pybind11;
using qv::Call;

// Returns the bound arguments as a tuple, so a test sees exactly what the body got.
py::object echo(Call &call) {
    py::tuple result(call.size());
    for (std::size_t i = 0; i < call.size(); ++i) result[i] = call[i];
    return result;
}

py::object concatenate(Call &call) {
    PyObject *joined = PyUnicode_Concat(call[0].ptr(), call[1].ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object read_global(Call &call) { return call.global(py::str(call[0]).cast<std::string>().c_str()); }

py::object raise_value_error_with_context(Call &call) {
    try {
        call.global("int")(call[0]);
    } catch (py::error_already_set &error) {
        if (!qv::is_ordinary(error)) throw;
        qv::raise_with_context(PyExc_RuntimeError, "wrapped: " + qv::text_of(error.value()), error);
    }
    return py::none();
}

py::object counter_init(Call &call) {
    call[0].attr("count") = call[1];
    return py::none();
}

py::object counter_add(Call &call) {
    py::object self = py::reinterpret_borrow<py::object>(call[0]);
    self.attr("count") = py::object(self.attr("count")) + py::reinterpret_borrow<py::object>(call[1]);
    return self.attr("count");
}

py::object counter_double(Call &call) {
    // Goes through `self`, so a subclass's override of `add` is honoured.
    py::object self = py::reinterpret_borrow<py::object>(call[0]);
    return self.attr("add")(self.attr("count"));
}

// The layer's shared operations, each returning what the interpreter's
// statement or expression gives (or raising what it raises).
py::object run_with(Call &call) {
    py::object result = py::none();
    qv::with(call[0], [&](const py::object &value) { result = qv::call(call[1], value); });
    return result;
}

py::object run_finally(Call &call) {
    return qv::finally([&] { return qv::call(call[0]); }, [&] { qv::call(call[1]); });
}

py::object truth(Call &call) { return py::bool_(qv::truth(call[0])); }
py::object contains(Call &call) { return py::bool_(qv::contains(call[0], call[1])); }
py::object is_instance(Call &call) { return py::bool_(qv::is_instance(call[0], call[1])); }
py::object less(Call &call) { return py::bool_(qv::compare(call[0], call[1], Py_LT)); }
py::object equal(Call &call) { return py::bool_(qv::compare(call[0], call[1], Py_EQ)); }
py::object length(Call &call) { return py::int_(qv::length(call[0])); }

/// What one module instance counts: the launcher's `__main__` copy counts apart.
struct ProbeState {
    long long calls = 0;  ///< calls of `count_calls` in this module instance
};

py::object count_calls(Call &call) { return py::int_(++call.state<ProbeState>().calls); }

}  // namespace

QV_MODULE(_binding_probe) {
    m.state<ProbeState>();
    m.import("json");
    m.import("sys");
    m.from("typing", {"Optional", "List", "Dict"});
    m.bind("DEFAULT_LIMIT", py::int_(3));

    m.def("concatenate(first: str, second: str) -> str", concatenate, "Joins two texts.");
    // The same body behind a plain pybind11 binding, for the calling-cost benchmark.
    m.bind("concatenate_pybind11", py::cpp_function(
        [](py::str first, py::str second) {
            PyObject *joined = PyUnicode_Concat(first.ptr(), second.ptr());
            if (!joined) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(joined);
        },
        py::name("concatenate_pybind11"), py::arg("first"), py::arg("second")));
    m.def("exact(text: str, number: int, items: list, mapping: dict, members: set, pair: tuple)", echo);
    m.def("defaults(required: int, limit: int = DEFAULT_LIMIT, label: str = None, ratio: float = 0.5, "
          "scale: Optional[float] = None, tags: List[str] = None, untested: ~int = 0)", echo);
    m.def("variadic(first, *rest, key: str = 'k', **options) -> tuple", echo);
    m.def("keyword_only(first, *, needed: int, optional: int = 2)", echo);
    m.def("many(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t = 20)", echo);
    m.def("read_global(name: str)", read_global);
    m.def("wrap_int_error(value)", raise_value_error_with_context);
    m.def("run_with(manager, body)", run_with);
    m.def("run_finally(body, cleanup)", run_finally);
    m.def("truth(value)", truth);
    m.def("contains(container, item)", contains);
    m.def("is_instance(value, types)", is_instance);
    m.def("less(left, right)", less);
    m.def("equal(left, right)", equal);
    m.def("length(value)", length);
    m.def("count_calls()", count_calls);

    m.class_("Counter")
        .doc("Counts upward.")
        .method("__init__(self, start: int = 0)", counter_init)
        .method("add(self, amount: int) -> int", counter_add, "Adds `amount` and returns the count.")
        .method("double(self) -> int", counter_double)
        .build();

    if (m.is_main()) {
        // What the launcher test looks for: the body ran afresh under the main name.
        py::print("probe ran as", m.name(), "with", py::len(m.globals()["sys"].attr("argv")) - 1, "arguments");
    }
}
