"""The binding layer's calling behaviour, seen through a probe module."""
import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

from quelvar_sdk.fast import _binding_probe as probe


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


def test_errors_keep_context_without_cause():
    with pytest.raises(RuntimeError) as caught:
        probe.wrap_int_error("x")
    error = caught.value
    assert str(error).startswith("wrapped: invalid literal for int()")
    assert isinstance(error.__context__, ValueError)
    assert error.__cause__ is None and not error.__suppress_context__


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
]


@pytest.fixture(scope="module")
def cython_stubs(tmp_path_factory):
    pytest.importorskip("Cython")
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
