// The Python operations every module performs from C++, written once.
//
// Each helper does exactly what the interpreter does for the statement or
// expression it is named after and turns a failure into a thrown
// `py::error_already_set`: a truth test, comparison, containment, instance
// test or length that fails (the C API's -1) raises instead of being taken as
// an answer. A module never writes its own copy of these; it includes
// "qv/binding.hpp", which includes this header.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Interned names

/// The interned Python string for `text`, made at its first request and kept
/// for the life of the process, as the interpreter keeps its own identifiers.
/// Looked up by content: asking again builds no Python object.
PyObject *name(std::string_view text);

/// The interned name `text`, found once per call site: for names used on
/// paths that run per batch or per row.
#define QV_NAME(text)                                          \
    ([]() -> PyObject * {                                      \
        static PyObject *const interned = ::qv::name(text);    \
        return interned;                                       \
    }())

/// The keyword-name tuple of a vectorcall with keyword arguments, made once per
/// call site: `QV_KEYWORDS("total")`, `QV_KEYWORDS("tokenize", "padding")`.
#define QV_KEYWORDS(...)                                                      \
    ([]() -> PyObject * {                                                     \
        static PyObject *const names = ::qv::keyword_names({__VA_ARGS__});    \
        return names;                                                         \
    }())

/// A tuple of interned names, kept for the life of the process.
PyObject *keyword_names(std::initializer_list<std::string_view> names);

// ---------------------------------------------------------------------------
// Results of the C API

/// A new reference as an object; a null result raises the error in flight.
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// A status of -1 raises the error in flight.
inline void check(int status) {
    if (status < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Tests

/// `bool(object)`.
inline bool truth(py::handle object) {
    if (object.ptr() == Py_True) return true;
    if (object.ptr() == Py_False || object.ptr() == Py_None) return false;
    int result = PyObject_IsTrue(object.ptr());
    check(result);
    return result == 1;
}

/// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    check(result);
    return result == 1;
}

/// `isinstance(object, types)`.
inline bool is_instance(py::handle object, py::handle types) {
    int result = PyObject_IsInstance(object.ptr(), types.ptr());
    check(result);
    return result == 1;
}

/// `left <op> right` as an object (an elementwise comparison gives a mask).
inline py::object rich_compare(py::handle left, py::handle right, int operation) {
    return steal(PyObject_RichCompare(left.ptr(), right.ptr(), operation));
}

/// `bool(left <op> right)` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE,
/// as an `if` statement tests it: no identity shortcut (`nan == nan` is false,
/// as a container's own comparison would not have it).
inline bool compare(py::handle left, py::handle right, int operation) {
    return truth(steal(PyObject_RichCompare(left.ptr(), right.ptr(), operation)));
}

/// `left == right` as a container compares its items (`list.index`, `in`):
/// the same object is equal to itself before `__eq__` is asked.
inline bool equal(py::handle left, py::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    check(result);
    return result == 1;
}

/// `len(object)`.
inline Py_ssize_t length(py::handle object) {
    Py_ssize_t size = PyObject_Size(object.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// ---------------------------------------------------------------------------
// Texts

/// What an f-string makes of a value: `format(value, "")`.
py::object text(py::handle value);
/// `format(value, spec)`, as the replacement field `{value:spec}` formats it.
py::object text(py::handle value, const char *spec);

/// `text.encode("utf-8", "surrogatepass")` as C++ bytes: every text has this
/// form, lone surrogates included, and two texts are equal exactly when their
/// forms are, so a scan over bytes (a name, a markup span) sees a caller's
/// text whole. Anything but a `str` raises the interpreter's TypeError.
std::string utf8_keeping_surrogates(py::handle text);
/// The text whose `utf8_keeping_surrogates` form `bytes` is.
py::object text_keeping_surrogates(std::string_view bytes);

/// `"".join(pieces)` for pieces that are Python texts already, so a caller's
/// text with surrogates or NUL characters is carried whole.
py::object join(std::initializer_list<py::handle> pieces);

// ---------------------------------------------------------------------------
// Attributes and items

/// `object.name` for an interned name.
inline py::object get_attr(py::handle object, PyObject *name) { return steal(PyObject_GetAttr(object.ptr(), name)); }
/// `object.name = value`.
inline void set_attr(py::handle object, PyObject *name, py::handle value) {
    check(PyObject_SetAttr(object.ptr(), name, value.ptr()));
}
/// `mapping[key]`.
inline py::object get_item(py::handle mapping, py::handle key) { return steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }
/// `mapping[key] = value`.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}
/// `del mapping[key]`.
inline void delete_item(py::handle mapping, py::handle key) { check(PyObject_DelItem(mapping.ptr(), key.ptr())); }

/// `mapping.get(key, fallback)`: an exact dict is read directly, any other
/// mapping through its own `get`, which a subclass or a caller's type may define.
inline py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        check(PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value));
        return value ? py::reinterpret_steal<py::object>(value) : py::reinterpret_borrow<py::object>(fallback);
    }
    PyObject *stack[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    static PyObject *const get = name("get");
    return steal(PyObject_VectorcallMethod(get, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// The (key, value) pairs of a caller's mapping, held strongly and taken now
/// (`dict(mapping).items()` for a mapping that is not a dict): a loop over
/// them may call back into Python, which may change the mapping.
std::vector<std::pair<py::object, py::object>> items_snapshot(py::handle mapping);

/// `a, b, ... = value` as the interpreter runs it: exactly `count` values taken
/// from the value's iterator, with the interpreter's TypeError or ValueError.
std::vector<py::object> unpack(py::handle value, std::size_t count);

// ---------------------------------------------------------------------------
// Calls through vectorcall

/// `callable(*arguments)`.
template <typename... Arguments>
py::object call(py::handle callable, Arguments &&...arguments) {
    PyObject *stack[] = {nullptr, py::handle(arguments).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `callable(*positional, **keywords)` where the last arguments, one per name
/// of `keyword_names` (from QV_KEYWORDS), are the keyword values.
template <typename... Arguments>
py::object call_kw(py::handle callable, PyObject *keyword_names, Arguments &&...arguments) {
    PyObject *stack[] = {nullptr, py::handle(arguments).ptr()...};
    std::size_t positional = sizeof...(Arguments) - (keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keyword_names));
}

/// `self.name(*positional, **keywords)`, with keyword values last as for `call_kw`.
template <typename... Arguments>
py::object call_method_kw(py::handle self, PyObject *name, PyObject *keyword_names, Arguments &&...arguments) {
    PyObject *stack[] = {self.ptr(), py::handle(arguments).ptr()...};
    std::size_t positional = sizeof...(Arguments) + 1 - (keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
    return steal(PyObject_VectorcallMethod(name, stack, positional, keyword_names));
}

/// `self.name(*arguments)`.
template <typename... Arguments>
py::object call_method(py::handle self, PyObject *name, Arguments &&...arguments) {
    return call_method_kw(self, name, nullptr, std::forward<Arguments>(arguments)...);
}

// ---------------------------------------------------------------------------
// Catching and raising

/// True for errors of the `Exception` family: the only ones this system catches.
inline bool is_ordinary(const py::error_already_set &error) { return error.matches(PyExc_Exception); }

/// `try: return body() except Exception as error: return handler(error)`.
/// Interrupts and exit requests pass through untouched; `handler` receives the
/// caught `py::error_already_set` and returns what `body` would have (or
/// nothing, for a body that returns nothing).
template <typename Block, typename Handler>
auto try_except(Block &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!is_ordinary(error)) throw;
        return handler(error);
    }
}

/// Raises `type(message)` with `context` as its `__context__` and no cause, as
/// `raise New(message)` inside an `except` block does. The message is Python
/// text, so a caller's text with NUL characters or surrogates is carried whole.
[[noreturn]] void raise_with_context(PyObject *type, py::handle message, const py::error_already_set &context);

/// The same for a message of this system's own words, never a caller's text.
[[noreturn]] void raise_with_context(PyObject *type, const std::string &message,
                                     const py::error_already_set &context);

/// Raises `type(message)` with no context.
[[noreturn]] void raise(PyObject *type, py::handle message);
/// The same for a message of this system's own words, never a caller's text.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// ---------------------------------------------------------------------------
// Errors in flight: `with` and `finally`

/// Makes `context` the `__context__` of `error`, as raising `error` while
/// `context` is being handled does: nothing when they are the same error, and
/// a chain that already leads from `context` back to `error` is cut there, so
/// no cycle forms.
void chain_context(py::handle error, py::handle context);

/// Makes `error` the exception being handled for as long as the scope lives, as
/// inside an `except` block: `sys.exception()` and `traceback.print_exc()` see
/// it, and an error raised meanwhile takes it as its context. The exception
/// handled before comes back when the scope ends.
class HandledScope {
public:
    explicit HandledScope(const py::error_already_set &error);
    ~HandledScope();
    HandledScope(const HandledScope &) = delete;
    HandledScope &operator=(const HandledScope &) = delete;

private:
    PyObject *previous_;  ///< strong reference to the exception handled before, or null
};

/// Runs `cleanup` while `failure` (the exception being thrown) propagates, as
/// a `finally` block runs: an error of the clean-up takes the failure's place
/// with the failure as its context; otherwise the failure goes on unchanged.
template <typename Cleanup>
[[noreturn]] void rethrow_after(std::exception_ptr failure, Cleanup &&cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set &replacement) {
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set &original) {
            chain_context(replacement.value(), original.value());
        } catch (...) {
        }
        throw;
    }
    std::rethrow_exception(failure);
}

/// `try: body() finally: cleanup()`: returns what `body` returns.
template <typename Block, typename Cleanup>
auto finally(Block &&body, Cleanup &&cleanup) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            rethrow_after(std::current_exception(), cleanup);
        }
        cleanup();
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                rethrow_after(std::current_exception(), cleanup);
            }
        }();
        cleanup();
        return result;
    }
}

/// One `with manager as value:` block, entered on construction. Leave it with
/// `exit()` when the block ends normally, or with `exit_with(error)` from a
/// handler; the destructor leaves a block that neither reached (a C++
/// exception that is no Python error) as an error would.
class With {
public:
    With(const With &) = delete;
    With &operator=(const With &) = delete;

    /// Looks `__enter__` and `__exit__` up on the manager's type, as the
    /// statement does, with its TypeErrors, then enters.
    explicit With(py::handle manager);
    ~With();

    /// What `__enter__` returned: the `as` target.
    const py::object &value() const { return value_; }
    /// `__exit__(None, None, None)`.
    void exit();
    /// `__exit__(type, error, traceback)`: true when the manager swallowed the
    /// error; an error raised by `__exit__` is thrown with `error` as its context.
    bool exit_with(const py::error_already_set &error);

private:
    py::object exit_;
    py::object value_;
};

/// `with manager as value: body(value)` (or `with manager: body()` for a body
/// that takes nothing), with the interpreter's semantics: the error of the
/// block reaches `__exit__` while it is the exception being handled, and
/// `__exit__` may swallow it; an error of `__exit__` replaces it with it as
/// context. Returns nothing: a swallowed error leaves the block as the
/// statement does.
template <typename Block>
void with(py::handle manager, Block &&body) {
    With scope(manager);
    try {
        if constexpr (std::is_invocable_v<Block &, const py::object &>)
            body(scope.value());
        else
            body();
    } catch (py::error_already_set &error) {
        if (!scope.exit_with(error)) throw;
        return;
    }
    scope.exit();
}

// ---------------------------------------------------------------------------
// Signals

/// Looks at the signals every `steps` steps of a loop that holds the GIL and
/// runs no Python code of its own (a walk of a caller's tree, a page read line
/// by line), as the interpreter does between the steps of Python code: nothing
/// else would run the handlers until the loop ends. Work with the GIL released
/// takes `qv::SignalWatch` (qv/threads.hpp) instead.
class SignalSteps {
public:
    explicit SignalSteps(unsigned int steps) : steps_(steps > 0 ? steps : 1), left_(steps_) {}

    /// One step; every `steps`th runs the handlers and throws what one raised
    /// (`KeyboardInterrupt`) as `py::error_already_set`.
    void step() {
        if (--left_ != 0) return;
        left_ = steps_;
        check(PyErr_CheckSignals());
    }

private:
    unsigned int steps_;  ///< steps between two looks
    unsigned int left_;   ///< steps until the next look
};

// ---------------------------------------------------------------------------
// Recursion and numbers

/// One level of C++ recursion over data a caller shaped (module graphs, nested
/// mappings, trees), counted as a Python call is counted: against the
/// interpreter's recursion limit (`sys.getrecursionlimit()`) and against its C
/// stack budget, so too deep a walk raises RecursionError instead of
/// overflowing the C stack. On 3.13 `Py_EnterRecursiveCall` counts only the C
/// budget, which allows far deeper recursion than the limit a caller set.
/// A walk whose depth the recursion limit must not cap (a deep but finite
/// graph is walked whole) counts the C stack budget alone.
class RecursionGuard {
public:
    enum class Budget : unsigned char {
        calls_and_stack,  ///< the recursion limit and the C stack budget
        stack_only,       ///< the C stack budget alone
    };

    /// `where` completes the message: "maximum recursion depth exceeded" + where.
    explicit RecursionGuard(const char *where, Budget budget = Budget::calls_and_stack)
        : thread_(budget == Budget::calls_and_stack ? PyThreadState_Get() : nullptr) {
        if (thread_) {
            if (thread_->py_recursion_remaining <= 0) {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
                throw py::error_already_set();
            }
            --thread_->py_recursion_remaining;
        }
        if (Py_EnterRecursiveCall(where)) {
            if (thread_) ++thread_->py_recursion_remaining;
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() {
        Py_LeaveRecursiveCall();
        if (thread_) ++thread_->py_recursion_remaining;
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    PyThreadState *thread_;  ///< the thread whose call budget this level holds; null for the stack alone
};

/// A Python int as a C++ number, clamped to the range of `long long`: a count
/// or budget beyond the range still compares with any reachable count as
/// Python would compare it. Raises what `__index__` raises for a non-integer.
inline long long clamped_integer(py::handle number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return value;
}

}  // namespace qv
