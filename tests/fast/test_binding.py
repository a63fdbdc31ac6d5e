"""The binding layer's calling behaviour, seen through a probe module."""
import gc
import inspect
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

# The probe is built only with -DQUELVAR_BUILD_TESTING=ON: an installed wheel has none.
probe = pytest.importorskip("quelvar_sdk.fast._binding_probe", exc_type=ModuleNotFoundError,
                            reason="the test-only probe module is not built (QUELVAR_BUILD_TESTING=OFF)")


class ListChild(list):
    pass


# (call, expected TypeError message): the wording every native function shares.
MESSAGE_TABLE = [
    (lambda: probe.concatenate("a"), "concatenate() takes exactly 2 positional arguments (1 given)"),
    (lambda: probe.concatenate(), "concatenate() takes exactly 2 positional arguments (0 given)"),
    (lambda: probe.concatenate("a", "b", "c"), "concatenate() takes exactly 2 positional arguments (3 given)"),
    (lambda: probe.concatenate("a", third="c"), "concatenate() got an unexpected keyword argument 'third'"),
    (lambda: probe.concatenate("a", first="c"), "concatenate() got multiple values for keyword argument 'first'"),
    (lambda: probe.concatenate(second="b"), "concatenate() takes exactly 2 positional arguments (0 given)"),
    (lambda: probe.concatenate(first="a"), "concatenate() takes exactly 2 positional arguments (1 given)"),
    (lambda: probe.concatenate(b"a", "b"), "Argument 'first' has incorrect type (expected str, got bytes)"),
    (lambda: probe.concatenate("a", None), "Argument 'second' has incorrect type (expected str, got NoneType)"),
    (lambda: probe.defaults(), "defaults() takes at least 1 positional argument (0 given)"),
    (lambda: probe.defaults(1, 2, "x", 0.1, 0.2, [], 0, 8), "defaults() takes at most 7 positional arguments (8 given)"),
    (lambda: probe.defaults(True), "Argument 'required' has incorrect type (expected int, got bool)"),
    (lambda: probe.defaults(1.0), "Argument 'required' has incorrect type (expected int, got float)"),
    (lambda: probe.defaults(1, limit=None), "Argument 'limit' has incorrect type (expected int, got NoneType)"),
    (lambda: probe.defaults(1, scale=1), "Argument 'scale' has incorrect type (expected float, got int)"),
    (lambda: probe.defaults(1, tags=ListChild()), "Argument 'tags' has incorrect type (expected list, got ListChild)"),
    (lambda: probe.defaults(1, tags=("a",)), "Argument 'tags' has incorrect type (expected list, got tuple)"),
    (lambda: probe.exact("t", 1, ListChild(), {}, set(), ()), "Argument 'items' has incorrect type (expected list, got ListChild)"),
    (lambda: probe.exact("t", 1, [], [], set(), ()), "Argument 'mapping' has incorrect type (expected dict, got list)"),
    (lambda: probe.exact("t", 1, [], {}, frozenset(), ()), "Argument 'members' has incorrect type (expected set, got frozenset)"),
    (lambda: probe.exact("t", 1, [], {}, set(), []), "Argument 'pair' has incorrect type (expected tuple, got list)"),
    (lambda: probe.variadic(), "variadic() takes at least 1 positional argument (0 given)"),
    (lambda: probe.keyword_only(1, 2), "keyword_only() takes exactly 1 positional argument (2 given)"),
    (lambda: probe.keyword_only(1), "keyword_only() needs keyword-only argument needed"),
    (lambda: probe.Counter().add(), "add() takes exactly 2 positional arguments (1 given)"),
    (lambda: probe.Counter(start="1"), "Argument 'start' has incorrect type (expected int, got str)"),
]


@pytest.mark.parametrize("call, message", MESSAGE_TABLE, ids=[m for _, m in MESSAGE_TABLE])
def test_argument_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_binding_by_position_keyword_and_defaults():
    assert probe.concatenate("a", "b") == "ab"
    assert probe.concatenate(second="b", first="a") == "ab"
    # Defaults fixed at import from the module namespace; None accepted where it is the default.
    assert probe.defaults(1) == (1, 3, None, 0.5, None, None, 0)
    # A non-optional real accepts any real number and receives a float.
    result = probe.defaults(1, ratio=2)
    assert result[3] == 2.0 and type(result[3]) is float
    assert probe.defaults(1, scale=None, untested="anything")[4:] == (None, None, "anything")
    with pytest.raises(TypeError, match="must be real number, not str"):
        probe.defaults(1, ratio="x")
    assert probe.variadic(1, 2, 3, key="z", extra=4) == (1, (2, 3), "z", {"extra": 4})
    assert probe.keyword_only(1, needed=5) == (1, 5, 2)
    assert probe.many(*range(19))[-1] == 20


def test_introspection_matches_a_python_function():
    def reference(required: "int", limit: "int" = 3, label: "str" = None, ratio: "float" = 0.5,
                  scale: "Optional[float]" = None, tags: "List[str]" = None, untested: "int" = 0):
        pass

    assert str(inspect.signature(probe.defaults)) == str(inspect.signature(reference))
    assert probe.defaults.__defaults__ == reference.__defaults__
    assert probe.keyword_only.__kwdefaults__ == {"optional": 2}
    assert probe.concatenate.__annotations__ == {"first": "str", "second": "str", "return": "str"}
    assert probe.concatenate.__doc__ == "Joins two texts."
    assert probe.concatenate.__name__ == "concatenate"
    assert probe.concatenate.__module__ == "quelvar_sdk.fast._binding_probe"
    assert probe.Counter.add.__qualname__ == "Counter.add"
    assert probe.concatenate.__globals__ is vars(probe)


def test_classes_are_real_and_methods_dispatch_through_self():
    counter = probe.Counter(2)
    assert type(probe.Counter) is type and probe.Counter.__module__ == probe.__name__
    assert counter.__dict__ == {"count": 2}
    assert counter.add(3) == 5 and counter.double() == 10
    assert list(vars(probe.Counter)).index("__init__") < list(vars(probe.Counter)).index("add")

    class Loud(probe.Counter):
        def add(self, amount):
            return super().add(amount * 100)

    assert Loud(1).double() == 101
    bound = counter.add
    assert bound.__self__ is counter and bound(1) == 11


def test_module_globals_are_read_at_call_time(monkeypatch):
    assert probe.read_global("DEFAULT_LIMIT") == 3
    monkeypatch.setattr(probe, "DEFAULT_LIMIT", 9)
    assert probe.read_global("DEFAULT_LIMIT") == 9
    assert probe.read_global("len") is len
    with pytest.raises(NameError, match="name 'missing' is not defined"):
        probe.read_global("missing")


# A name is looked up whole, as the caller wrote it: never cut at a NUL, never
# refused for a character no encoding takes.
@pytest.mark.parametrize("name", ["caf\udcff", "DEFAULT_LIMIT\x00hidden"], ids=["surrogate", "nul"])
def test_global_names_are_read_as_given(name, monkeypatch):
    with pytest.raises(NameError) as caught:
        probe.read_global(name)
    assert caught.value.args == (f"name '{name}' is not defined",)
    marker = object()
    monkeypatch.setattr(probe, name, marker, raising=False)
    assert probe.read_global(name) is marker


def test_errors_keep_context_without_cause():
    with pytest.raises(RuntimeError) as caught:
        probe.wrap_int_error("x")
    error = caught.value
    assert str(error).startswith("wrapped: invalid literal for int()")
    assert isinstance(error.__context__, ValueError)
    assert error.__cause__ is None and not error.__suppress_context__


@pytest.mark.parametrize("set_first, expected", [(True, MemoryError), (False, RuntimeError)])
def test_a_cpp_error_over_the_interpreters_own_keeps_the_interpreters(set_first, expected):
    # An object pybind11 cannot make for want of memory is a MemoryError, as in Python.
    with pytest.raises(expected) as caught:
        probe.fail_as_pybind11_does(set_first)
    assert type(caught.value) is expected
    assert caught.value.args == (() if set_first else ("Could not allocate float object!",))


def test_wrapped_error_keeps_outside_text():
    class Refusing:
        def __int__(self):
            raise ValueError("refused \udcff")

    with pytest.raises(RuntimeError) as caught:
        probe.wrap_int_error(Refusing())
    assert caught.value.args == ("wrapped: refused \udcff",)
    assert isinstance(caught.value.__context__, ValueError)


def test_native_functions_are_collected():
    # A native function stored on an object that refers back to it forms a cycle
    # only the garbage collector can break.
    class Holder:
        pass

    holder = Holder()
    holder.callback = probe.Counter(0).add
    holder.callback.__self__.holder = holder
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


CYTHON_STUBS = """
def concatenate(str first not None, str second not None):
    return first + second

def exact(str text not None, number, list items not None, dict mapping not None,
          set members not None, tuple pair not None):
    return text

def defaults(required, limit=3, label=None, ratio=0.5, scale=None, tags=None, untested=0):
    return required

def variadic(first, *rest, key='k', **options):
    return first

def keyword_only(first, *, needed, optional=2):
    return first

def ordered(list items not None, double ratio):
    return ratio
"""

CROSS_CHECK = [
    ("concatenate", ("a",), {}),
    ("concatenate", (), {}),
    ("concatenate", ("a", "b", "c"), {}),
    ("concatenate", ("a",), {"third": "c"}),
    ("concatenate", ("a",), {"first": "c"}),
    ("concatenate", (), {"second": "b"}),
    ("concatenate", (b"a", "b"), {}),
    ("concatenate", ("a", None), {}),
    ("exact", ("t", 1, ListChild(), {}, set(), ()), {}),
    ("exact", ("t", 1, [], [], set(), ()), {}),
    ("exact", ("t", 1, [], {}, set(), []), {}),
    ("defaults", (), {}),
    ("defaults", (1, 2, "x", 0.1, 0.2, [], 0, 8), {}),
    ("variadic", (), {}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (1,), {}),
    # Both arguments wrong: the real number is converted before the exact test runs.
    ("ordered", ((), "x"), {}),
    ("ordered", ((), 0.5), {}),
    ("ordered", ([], "x"), {}),
]


@pytest.fixture(scope="module")
def cython_stubs(tmp_path_factory):
    import Cython  # noqa: F401  -- the stubs below are compiled with it

    folder = tmp_path_factory.mktemp("cython_stubs")
    (folder / "stubs.pyx").write_text(textwrap.dedent(CYTHON_STUBS))
    built = subprocess.run([sys.executable, "-m", "cython", "-3", "stubs.pyx"], cwd=folder, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    import sysconfig

    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    compiled = subprocess.run(
        ["cc", "-shared", "-fPIC", "-O0", f"-I{include}", "stubs.c", "-o", f"stubs{suffix}"],
        cwd=folder, capture_output=True, text=True)
    assert compiled.returncode == 0, compiled.stderr
    sys.path.insert(0, str(folder))
    try:
        import stubs
    finally:
        sys.path.remove(str(folder))
    return stubs


@pytest.mark.parametrize("name, args, kwargs", CROSS_CHECK)
def test_messages_agree_with_cython(cython_stubs, name, args, kwargs):
    def message(function):
        with pytest.raises(TypeError) as caught:
            function(*args, **kwargs)
        return str(caught.value)

    assert message(getattr(probe, name)) == message(getattr(cython_stubs, name))


# ---------------------------------------------------------------------------
# Shared operations: each must match the interpreter's own statement.


class Manager:
    """A context manager that records what `with` does to it; `enter_value`,
    `exit_result` and `exit_error` shape its answers."""

    def __init__(self, events, exit_result=False, exit_error=None):
        self.events, self.exit_result, self.exit_error = events, exit_result, exit_error

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, kind, error, traceback):
        self.events.append(("exit", kind, type(error), traceback is None))
        if self.exit_error is not None:
            raise self.exit_error
        return self.exit_result


class FalsyFails:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class NoEnter:
    def __exit__(self, *args):
        return False


class NoExit:
    def __enter__(self):
        return self


class InstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: None
        self.__exit__ = lambda *args: None


def python_with(manager, body):
    with manager as value:
        return body(value)


def python_finally(body, cleanup):
    try:
        return body()
    finally:
        cleanup()


def outcome(action):
    """What an action ended with: its result, or its error with the error's context."""
    try:
        return ("returned", action())
    except Exception as error:
        context = error.__context__
        return ("raised", type(error), str(error), type(context), str(context) if context else None)


def body_returns(value):
    return value * 2


def body_raises(value):
    raise KeyError(value)


WITH_CASES = [
    ("clean exit", lambda events: Manager(events), body_returns),
    ("error reaches __exit__", lambda events: Manager(events), body_raises),
    ("__exit__ swallows", lambda events: Manager(events, exit_result=True), body_raises),
    ("__exit__ fails on error", lambda events: Manager(events, exit_error=OSError("close failed")), body_raises),
    ("__exit__ fails on clean exit", lambda events: Manager(events, exit_error=OSError("close failed")), body_returns),
    ("__exit__ answer has no truth", lambda events: Manager(events, exit_result=FalsyFails()), body_raises),
    ("no __enter__", lambda events: NoEnter(), body_returns),
    ("no __exit__", lambda events: NoExit(), body_returns),
    ("special methods on the instance", lambda events: InstanceOnly(), body_returns),
]


@pytest.mark.parametrize("make_manager, body", [case[1:] for case in WITH_CASES], ids=[case[0] for case in WITH_CASES])
def test_with_block_runs_as_the_statement_does(make_manager, body):
    python_events, native_events = [], []
    expected = outcome(lambda: python_with(make_manager(python_events), body))
    # The native block returns None where the statement's function returns the body's value.
    got = outcome(lambda: probe.run_with(make_manager(native_events), body))
    if expected[0] == "returned" and got[0] == "returned":
        expected = got = ("returned",)
    assert got == expected
    # __exit__ saw the same error; the interpreter's traceback is never None for an error in flight.
    assert native_events == python_events


def cleanup_raises():
    raise OSError("cleanup failed")


FINALLY_CASES = [
    ("both succeed", lambda: 5, lambda: None),
    ("body fails", lambda: body_raises("x"), lambda: None),
    ("cleanup fails", lambda: 5, cleanup_raises),
    ("both fail: cleanup's error with the body's as context", lambda: body_raises("x"), cleanup_raises),
]


@pytest.mark.parametrize("body, cleanup", [case[1:] for case in FINALLY_CASES], ids=[case[0] for case in FINALLY_CASES])
def test_finally_chains_as_the_statement_does(body, cleanup):
    assert outcome(lambda: probe.run_finally(body, cleanup)) == outcome(lambda: python_finally(body, cleanup))


NAN = float("nan")


class Hostile:
    """Every operation the layer's tests, comparisons and lengths use raises."""

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __contains__(self, item):
        raise ZeroDivisionError("contains")

    def __lt__(self, other):
        raise ZeroDivisionError("lt")

    def __len__(self):
        raise ZeroDivisionError("len")


class BadLength:
    def __len__(self):
        return -1


class ErrorType(type):
    def __instancecheck__(cls, instance):
        raise ZeroDivisionError("instancecheck")


class Checked(metaclass=ErrorType):
    pass


@pytest.mark.parametrize("operation, arguments, expected", [
    (probe.truth, ([0],), True),
    (probe.truth, ("",), False),
    (probe.contains, ([1, 2], 2), True),
    (probe.is_instance, (True, int), True),
    (probe.less, (1, 2), True),
    (probe.equal, (NAN, NAN), False),  # `x == x` for one NaN object, as an `if` tests it
    (probe.length, ({"a": 1},), 1),
])
def test_shared_tests_answer_as_python(operation, arguments, expected):
    assert operation(*arguments) == expected


@pytest.mark.parametrize("operation, arguments, error", [
    (probe.truth, (Hostile(),), ZeroDivisionError),
    (probe.contains, (Hostile(), 1), ZeroDivisionError),
    (probe.less, (Hostile(), 1), ZeroDivisionError),
    (probe.less, (None, 1), TypeError),
    (probe.length, (Hostile(),), ZeroDivisionError),
    (probe.length, (BadLength(),), ValueError),
    (probe.is_instance, (1, Checked), ZeroDivisionError),
], ids=["truth", "contains", "compare", "compare-unorderable", "length", "negative-length", "isinstance"])
def test_an_error_result_is_raised_never_taken_as_an_answer(operation, arguments, error):
    with pytest.raises(error):
        operation(*arguments)


class DefaultingDict(dict):
    """A dict whose own `get` answers for missing keys: a mapping's `get` decides."""

    def get(self, key, fallback=None):
        return super().get(key, f"default for {key}")


class HostileKey:
    def __hash__(self):
        raise ZeroDivisionError("hash")


@pytest.mark.parametrize("mapping, key, expected", [
    ({"a": None}, "a", None),  # a stored None is an answer, not the fallback
    ({"a": 1}, "b", "fallback"),
    (DefaultingDict(a=1), "b", "default for b"),
    (types.MappingProxyType({"a": 2}), "a", 2),
])
def test_get_or_answers_as_the_mappings_get(mapping, key, expected):
    assert probe.get_or(mapping, key, "fallback") == expected


@pytest.mark.parametrize("mapping, key, error", [
    ({}, HostileKey(), ZeroDivisionError),
    ([], "a", AttributeError),
])
def test_get_or_raises_what_the_lookup_raises(mapping, key, error):
    with pytest.raises(error):
        probe.get_or(mapping, key, None)


def test_closure_data_is_read_by_name_and_checked_against_its_size():
    assert probe.bind_pair((1, "two"))() == (1, "two")
    for shape in [(1,), (1, 2, 3), [1, 2], None]:
        bound = probe.bind_pair(shape)
        with pytest.raises(RuntimeError, match="closure data is not a tuple of 2 items"):
            bound()


# ---------------------------------------------------------------------------
# The function type itself under hostile use.


@pytest.mark.parametrize("name", ["\ud800", "caf\u00e9\x00tail", "x" * 300])
def test_any_assigned_name_formats_into_the_argument_messages(name):
    function = probe.keyword_only
    original = function.__name__
    function.__name__ = name
    try:
        shown = name[:200] if len(name) > 200 else name
        cases = [
            (lambda: function(), f"{shown}() takes exactly 1 positional argument (0 given)"),
            (lambda: function(1, wrong=1), f"{name}() got an unexpected keyword argument 'wrong'"),
            (lambda: function(1, first=1), f"{name}() got multiple values for keyword argument 'first'"),
            (lambda: function(1), f"{name}() needs keyword-only argument needed"),
        ]
        for call, message in cases:
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value) == message
    finally:
        function.__name__ = original


def test_the_function_type_cannot_be_instantiated_from_python():
    kind = type(probe.concatenate)
    with pytest.raises(TypeError):
        kind.__new__(kind)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        object.__new__(kind)


def test_one_function_type_is_shared_by_every_module():
    from quelvar_sdk.fast.train import sorvane

    assert type(probe.concatenate) is type(sorvane.AdaptiveLogBuffer.add)
    assert type(probe.concatenate).__name__ == "native_function"


def test_native_calls_count_against_the_recursion_limit():
    # A native function as `__bool__` calls itself through the truth slot with
    # no Python frame between: only the native call's own accounting stops it.
    script = textwrap.dedent("""
        from quelvar_sdk.fast import _binding_probe as probe

        class Loop:
            __bool__ = probe.truth

        try:
            probe.truth(Loop())
        except RecursionError as error:
            print("RecursionError", error)
        print(probe.concatenate("still ", "working"))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].startswith("RecursionError maximum recursion depth exceeded")
    assert result.stdout.splitlines()[1] == "still working"


def test_module_state_is_per_module_instance():
    script = textwrap.dedent("""
        import sys
        from quelvar_sdk.fast.main import main

        main(["quelvar_sdk.fast._binding_probe"])
        copy = sys.modules["__main__"]
        print(copy.count_calls(), copy.count_calls())
        from quelvar_sdk.fast import _binding_probe as probe
        print(copy is probe, probe.count_calls(), copy.count_calls())
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1:] == ["1 2", "False 1 3"]
