// quelvar_sdk.fast._binding_probe: functions that exist only to exercise the
// binding layer's argument rules from the tests and the benchmarks.
#include "qv/binding.hpp"

#include <initializer_list>

namespace {

namespace py = pybind11;
using qv::Call;

// Each echoing function returns its bound arguments as a tuple, so a test sees
// exactly what the body got.
py::object echoed(std::initializer_list<py::handle> arguments) {
    py::tuple result(arguments.size());
    std::size_t i = 0;
    for (py::handle argument : arguments) result[i++] = argument;
    return result;
}

py::object ordered(Call &, py::handle items, py::handle ratio) { return echoed({items, ratio}); }

py::object exact(Call &, py::handle text, py::handle number, py::handle items, py::handle mapping, py::handle members,
                 py::handle pair) {
    return echoed({text, number, items, mapping, members, pair});
}

py::object defaults(Call &, py::handle required, py::handle limit, py::handle label, py::handle ratio, py::handle scale,
                    py::handle tags, py::handle untested) {
    return echoed({required, limit, label, ratio, scale, tags, untested});
}

py::object variadic(Call &, py::handle first, py::handle rest, py::handle key, py::handle options) {
    return echoed({first, rest, key, options});
}

py::object keyword_only(Call &, py::handle first, py::handle needed, py::handle optional) {
    return echoed({first, needed, optional});
}

py::object many(Call &, py::handle a, py::handle b, py::handle c, py::handle d, py::handle e, py::handle f,
                py::handle g, py::handle h, py::handle i, py::handle j, py::handle k, py::handle l, py::handle m,
                py::handle n, py::handle o, py::handle p, py::handle q, py::handle r, py::handle s, py::handle t) {
    return echoed({a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t});
}

py::object concatenate(Call &, py::handle first, py::handle second) {
    return qv::steal(PyUnicode_Concat(first.ptr(), second.ptr()));
}

py::object read_global(Call &call, py::handle name) { return call.global(name.ptr()); }

py::object raise_value_error_with_context(Call &call, py::handle value) {
    qv::try_except([&] { call.global("int")(value); },
                   [](const py::error_already_set &error) {
                       py::object message = qv::join({py::str("wrapped: "), qv::text(error.value())});
                       qv::raise_with_context(PyExc_RuntimeError, message, error);
                   });
    return py::none();
}

py::object counter_init(Call &, py::handle self, py::handle start) {
    self.attr("count") = start;
    return py::none();
}

py::object counter_add(Call &, py::handle self, py::handle amount) {
    self.attr("count") = py::object(self.attr("count")) + py::reinterpret_borrow<py::object>(amount);
    return self.attr("count");
}

py::object counter_double(Call &, py::handle self) {
    // Goes through `self`, so a subclass's override of `add` is honoured.
    return self.attr("add")(self.attr("count"));
}

// The layer's shared operations, each returning what the interpreter's
// statement or expression gives (or raising what it raises).
py::object run_with(Call &, py::handle manager, py::handle body) {
    py::object result = py::none();
    qv::with(manager, [&](const py::object &value) { result = qv::call(body, value); });
    return result;
}

py::object run_finally(Call &, py::handle body, py::handle cleanup) {
    return qv::finally([&] { return qv::call(body); }, [&] { qv::call(cleanup); });
}

py::object truth(Call &, py::handle value) { return py::bool_(qv::truth(value)); }
py::object contains(Call &, py::handle container, py::handle item) { return py::bool_(qv::contains(container, item)); }
py::object is_instance(Call &, py::handle value, py::handle types) { return py::bool_(qv::is_instance(value, types)); }
py::object less(Call &, py::handle left, py::handle right) { return py::bool_(qv::compare(left, right, Py_LT)); }
py::object equal(Call &, py::handle left, py::handle right) { return py::bool_(qv::compare(left, right, Py_EQ)); }
py::object length(Call &, py::handle value) { return py::int_(qv::length(value)); }
py::object get_or(Call &, py::handle mapping, py::handle key, py::handle fallback) {
    return qv::get_or(mapping, key, fallback);
}

// A function bound to closure data that should be a pair: the data comes from
// the test, so a shape the body does not expect is seen as the layer reports it.
py::object closure_pair(Call &call) {
    auto [first, second] = call.data<2>();
    return py::make_tuple(first, second);
}

py::object bind_pair(Call &call, py::handle data) {
    return qv::make_function({"closure_pair()", closure_pair, nullptr, "bind_pair.<locals>"}, call.globals(),
                             py::reinterpret_borrow<py::object>(data));
}

/// What pybind11 does when it cannot make an object: the interpreter's error
/// is set, and a C++ error is thrown over it. With `set_first` false, a C++
/// error with no error of the interpreter's.
py::object fail_as_pybind11_does(Call &, py::handle set_first) {
    if (qv::truth(set_first)) PyErr_NoMemory();
    throw std::runtime_error("Could not allocate float object!");
}

/// What one module instance counts: the launcher's `__main__` copy counts apart.
struct ProbeState {
    long long calls = 0;  ///< calls of `count_calls` in this module instance
};

py::object count_calls(Call &call) { return py::int_(++call.state<ProbeState>().calls); }

}  // namespace

QV_MODULE(_binding_probe) {
    m.doc("Test-only functions that exercise the binding layer.\n"
          "\n"
          "Argument binding and its messages, module globals, closure data, module state,\n"
          "`with` and `finally`, and the shared Python operations, for the tests and the\n"
          "benchmarks. Built only with QUELVAR_BUILD_TESTING=ON, never part of a wheel.");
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
    m.def("exact(text: str, number: int, items: list, mapping: dict, members: set, pair: tuple)", exact);
    m.def("ordered(items: list, ratio: float)", ordered);
    m.def("defaults(required: int, limit: int = DEFAULT_LIMIT, label: str = None, ratio: float = 0.5, "
          "scale: Optional[float] = None, tags: List[str] = None, untested: ~int = 0)", defaults);
    m.def("variadic(first, *rest, key: str = 'k', **options) -> tuple", variadic);
    m.def("keyword_only(first, *, needed: int, optional: int = 2)", keyword_only);
    m.def("many(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t = 20)", many);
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
    m.def("get_or(mapping, key, fallback)", get_or);
    m.def("bind_pair(data)", bind_pair);
    m.def("count_calls()", count_calls);
    m.def("fail_as_pybind11_does(set_first)", fail_as_pybind11_does);

    m.class_("Counter")
        .doc("Counts upward.")
        .method("__init__(self, start: int = 0)", counter_init)
        .method("add(self, amount: int) -> int", counter_add, "Adds `amount` and returns the count.")
        .method("double(self) -> int", counter_double)
        .build();

    if (m.is_main()) {
        // What the launcher test looks for: the body ran afresh under the main name.
        py::print("probe ran as", m.name(), "with", qv::length(m.globals()["sys"].attr("argv")) - 1, "arguments");
    }
}
