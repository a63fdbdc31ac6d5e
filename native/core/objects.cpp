// Interned names, the `with` statement and error chaining for the shared operations.
#include "qv/binding.hpp"

#include <string>
#include <unordered_map>

namespace qv {
namespace {

// Looks names up by their text without building a std::string per request.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

PyObject *name(std::string_view text) {
    // Interned strings live as long as the interpreter, so the table holds
    // them for the process; its size is the count of distinct names asked for.
    static auto *table = new std::unordered_map<std::string, PyObject *, TextHash, std::equal_to<>>();
    if (auto found = table->find(text); found != table->end()) return found->second;
    PyObject *interned = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!interned) throw py::error_already_set();
    PyUnicode_InternInPlace(&interned);
    table->emplace(std::string(text), interned);
    return interned;
}

PyObject *keyword_names(std::initializer_list<std::string_view> names) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t index = 0;
    for (std::string_view text : names) PyTuple_SET_ITEM(tuple, index++, Py_NewRef(name(text)));
    return tuple;
}

py::object text(py::handle value) {
    return steal(PyObject_Format(value.ptr(), QV_NAME("")));
}

py::object text(py::handle value, const char *spec) {
    return steal(PyObject_Format(value.ptr(), name(spec)));
}

py::object join(std::initializer_list<py::handle> pieces) {
    // A tuple of the pieces, filled before any Python code runs, so nothing
    // can change it while the join reads it.
    py::object parts = steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t index = 0;
    for (py::handle piece : pieces) PyTuple_SET_ITEM(parts.ptr(), index++, Py_NewRef(piece.ptr()));
    return steal(PyUnicode_Join(QV_NAME(""), parts.ptr()));
}

void chain_context(py::handle error, py::handle context) {
    if (!error || !context || error.is(context)) return;
    // As the interpreter does when it sets a context: a chain from `context`
    // that already reaches `error` is cut there, so no cycle forms.
    PyObject *link = context.ptr();
    while (true) {
        PyObject *next = PyException_GetContext(link);
        if (!next) break;
        Py_DECREF(next);  // the chain holds it
        if (next == error.ptr()) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = next;
    }
    PyException_SetContext(error.ptr(), Py_NewRef(context.ptr()));
}

[[noreturn]] void raise_incorrect_type(const char *parameter, PyTypeObject *expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, messages::incorrect_type, parameter, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

[[noreturn]] void raise_multiple_values(py::handle callable_text, py::handle keyword) {
    PyErr_Format(PyExc_TypeError, messages::multiple_values, callable_text.ptr(), keyword.ptr());
    throw py::error_already_set();
}

HandledScope::HandledScope(const py::error_already_set &error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error.value().ptr());
}

HandledScope::~HandledScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ---------------------------------------------------------------------------
// with

namespace {

// A special method found on the type and bound to the instance, as the
// interpreter looks up `__enter__` and `__exit__`; nullptr without an error
// when the type has none.
PyObject *lookup_special(PyObject *object, PyObject *method_name) {
    PyObject *found = _PyType_Lookup(Py_TYPE(object), method_name);  // borrowed
    if (!found) return nullptr;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return Py_NewRef(found);
    return get(found, object, reinterpret_cast<PyObject *>(Py_TYPE(object)));
}

}  // namespace

With::With(py::handle manager) {
    PyObject *enter = lookup_special(manager.ptr(), QV_NAME("__enter__"));
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object owned_enter = py::reinterpret_steal<py::object>(enter);
    PyObject *exit = lookup_special(manager.ptr(), QV_NAME("__exit__"));
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object owned_exit = py::reinterpret_steal<py::object>(exit);
    value_ = call(owned_enter);
    exit_ = std::move(owned_exit);
}

void With::exit() {
    py::object exit = std::move(exit_);
    if (exit) call(exit, Py_None, Py_None, Py_None);
}

bool With::exit_with(const py::error_already_set &error) {
    py::object exit = std::move(exit_);
    if (!exit) return false;
    py::handle value = error.value();
    // An error raised in C has no traceback yet: `__exit__` then gets None.
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    PyObject *stack[] = {nullptr, reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr(),
                         traceback ? traceback.ptr() : Py_None};
    PyObject *swallowed;
    {
        // `__exit__` runs while the block's error is the one being handled.
        HandledScope handled(error);
        swallowed = PyObject_Vectorcall(exit.ptr(), stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (!swallowed) {
        // The error of `__exit__` replaces the block's, which becomes its context.
        py::error_already_set replacement;
        chain_context(replacement.value(), value);
        throw replacement;
    }
    py::object answer = py::reinterpret_steal<py::object>(swallowed);
    try {
        return truth(answer);
    } catch (py::error_already_set &replacement) {
        chain_context(replacement.value(), value);
        throw;
    }
}

With::~With() {
    // Without the interpreter lock (a thread being ended at interpreter exit)
    // nothing may touch Python.
    if (!exit_ || !PyGILState_Check()) return;
    // Reached only when a C++ exception that is no Python error leaves the
    // block: the manager still leaves, whatever error was in flight stays in
    // flight, and an error of `__exit__` itself, which a destructor cannot
    // raise, is reported as unraisable.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *result = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (result) Py_DECREF(result);
    else PyErr_WriteUnraisable(exit_.ptr());
    PyErr_SetRaisedException(saved);
}

}  // namespace qv
