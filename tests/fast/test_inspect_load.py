"""Loading a function back from source text, and the code fingerprint."""
import ast
import hashlib
import re

import pytest

from quelvar_sdk.fast import inspect as qv_inspect
from quelvar_sdk.fast.inspect import hash_code_by_ast, load_code_from_string


def test_loads_function_with_its_imports_only(tmp_path):
    marker = tmp_path / "ran"
    source = (
        "import json\n"
        f"open({str(marker)!r}, 'w').write('x')\n"
        "def shout(row):\n"
        "    return json.dumps(row).upper()\n"
        "from math import sqrt\n"
        "if __name__ == '__main__':\n"
        "    raise SystemExit('main block ran')\n"
    )
    shout = load_code_from_string(source, "shout")
    assert shout({"a": 1}) == '{"A": 1}'
    assert not marker.exists()
    namespace = shout.__globals__
    assert namespace["sqrt"].__name__ == "sqrt"  # imports after the function count too
    assert namespace["__name__"] == "builtins" and shout.__module__ == "builtins"
    assert shout.__code__.co_filename == "<ast>" and shout.__code__.co_firstlineno == 3


def test_each_load_is_fresh():
    source = "def f():\n    return 1\n"
    first, second = load_code_from_string(source, "f"), load_code_from_string(source_code=source, function_name="f")
    assert first is not second and first.__globals__ is not second.__globals__


def test_first_definition_wins():
    assert load_code_from_string("def f():\n    return 1\ndef f():\n    return 2\n", "f")() == 1


@pytest.mark.parametrize(
    "source",
    [
        "",
        "async def f():\n    pass\n",
        "class C:\n    def f(self):\n        pass\n",
        "def g():\n    def f():\n        pass\n",
        "f = lambda: 1\n",
        "if True:\n    def f():\n        pass\n",
        "def F():\n    pass\n",
    ],
)
def test_function_not_found(source):
    with pytest.raises(ValueError) as caught:
        load_code_from_string(source, "f")
    assert str(caught.value) == "Function 'f' not found in source code."


@pytest.mark.parametrize(
    "source, context, text",
    [
        ("def f(:\n", SyntaxError, ""),
        # The parser refuses text with no UTF-8 form before it reads any of it.
        ('def f():\n    return "\udcff"\n', UnicodeEncodeError, "'utf-8' codec can't encode character '\\udcff'"),
    ],
    ids=["syntax", "lone-surrogate"],
)
def test_parse_error_replaces_syntax_error_with_context(source, context, text):
    with pytest.raises(SyntaxError) as caught:
        load_code_from_string(source, "f")
    error = caught.value
    assert str(error).startswith("Failed to parse source code: " + text)
    assert isinstance(error.__context__, context) and error.__cause__ is None
    assert error.filename is None and error.lineno is None


def test_compile_error():
    # The parser accepts a `nonlocal` with no enclosing binding; only the compiler refuses it.
    with pytest.raises(SyntaxError) as caught:
        load_code_from_string("def f():\n    nonlocal x\n", "f")
    assert str(caught.value).startswith("Failed to compile function 'f': ")
    assert isinstance(caught.value.__context__, SyntaxError)


@pytest.mark.parametrize(
    "source, expected, caught_type",
    [
        ("def f():\n    pass\nimport not_a_module_here\n",
         "Error executing function 'f': No module named 'not_a_module_here'", ModuleNotFoundError),
        ("@missing\ndef f():\n    pass\n", "Error executing function 'f': name 'missing' is not defined", NameError),
        ("def f(x=1 / 0):\n    pass\n", "Error executing function 'f': division by zero", ZeroDivisionError),
    ],
)
def test_execute_errors(source, expected, caught_type):
    with pytest.raises(RuntimeError) as caught:
        load_code_from_string(source, "f")
    assert str(caught.value) == expected
    # The caught error is the context, never the cause.
    assert type(caught.value.__context__) is caught_type and caught.value.__cause__ is None


def test_decorator_returning_none_is_not_loaded():
    source = "import functools\n@(lambda fn: None)\ndef f():\n    pass\n"
    with pytest.raises(ValueError) as caught:
        load_code_from_string(source, "f")
    assert str(caught.value) == "Function 'f' was not successfully loaded."


def test_interrupts_pass_through():
    with pytest.raises(KeyboardInterrupt):
        load_code_from_string("def f(x=(_ for _ in ()).throw(KeyboardInterrupt)):\n    pass\n", "f")


def test_nested_imports_are_dropped():
    source = "try:\n    import json\nexcept ImportError:\n    pass\ndef f():\n    return json.dumps(1)\n"
    with pytest.raises(NameError):
        load_code_from_string(source, "f")()


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((b"def f(): pass", "f"), "Argument 'source_code' has incorrect type (expected str, got bytes)"),
        ((None, "f"), "Argument 'source_code' has incorrect type (expected str, got NoneType)"),
        (("def f(): pass", 1), "Argument 'function_name' has incorrect type (expected str, got int)"),
        (("def f(): pass",), "load_code_from_string() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_load_rejects_wrong_arguments(arguments, message):
    with pytest.raises(TypeError) as caught:
        load_code_from_string(*arguments)
    assert str(caught.value) == message


def test_load_signature_and_doc():
    assert load_code_from_string.__doc__ == "Load a function from a string of source code."
    assert load_code_from_string.__annotations__ == {"source_code": "str", "function_name": "str", "return": "Any"}
    assert hash_code_by_ast.__doc__ == "Returns a SHA256 hash of the AST (structure only) of the given source_code."
    assert hash_code_by_ast.__annotations__ == {"source_code": "str", "return": "str"}
    assert qv_inspect.Package.__module__ == "quelvar_sdk.dto.preprocessor"


BASE = "def f(a, b):\n    \"doc\"\n    return a + b * 2\n"


@pytest.mark.parametrize(
    "variant",
    [
        "# comment\n\ndef f(a, b):\n    'doc'\n    return a + (b * 2)  # trailing\n",
        "def f( a,b ):\n    '''doc'''\n\n    return (a + b*2)\n",
    ],
)
def test_fingerprint_ignores_layout(variant):
    assert hash_code_by_ast(variant) == hash_code_by_ast(BASE)


@pytest.mark.parametrize(
    "variant",
    [
        BASE.replace("b * 2", "b * 3"),
        BASE.replace("a, b", "a, c").replace("b * 2", "c * 2"),
        BASE.replace('"doc"', '"other doc"'),
        "def f(a, b):\n    \"doc\"\n    x = 1\n    return a + b * 2\n",
    ],
)
def test_fingerprint_tracks_structure(variant):
    assert hash_code_by_ast(variant) != hash_code_by_ast(BASE)


def test_fingerprint_is_sha256_of_the_interpreter_dump():
    for source in ("", BASE, "x = [1, 'a', None]\n"):
        expected = hashlib.sha256(ast.dump(ast.parse(source), include_attributes=False).encode("utf-8")).hexdigest()
        digest = hash_code_by_ast(source_code=source)
        assert digest == expected and re.fullmatch(r"[0-9a-f]{64}", digest)


def test_fingerprint_errors():
    with pytest.raises(SyntaxError):
        hash_code_by_ast("def (")
    with pytest.raises(TypeError, match=r"^Argument 'source_code' has incorrect type \(expected str, got NoneType\)$"):
        hash_code_by_ast(None)


# A captured recipe keeps the helpers its function reaches; loading defines them too.
RECIPE_WITH_HELPERS = '''\
import json

LIMIT = 3


class Shape:
    pass


@not_defined_anywhere
def unreached():
    pass


def trace(fn):
    fn.traced = True
    return fn


def preprocess(rows):
    return finish(sorted(rows, key=weight))


def weight(item):
    return -len(item)


@trace
def finish(items):
    return json.dumps(list(map(str.upper, items)))
'''


def test_loads_the_helpers_the_function_reaches():
    preprocess = load_code_from_string(RECIPE_WITH_HELPERS, "preprocess")
    assert preprocess(["a", "ccc", "bb"]) == '["CCC", "BB", "A"]'
    namespace = preprocess.__globals__
    # Called, passed as a value, and applied as a bare decorator: all reached.
    assert namespace["finish"].traced is True and namespace["weight"]("xy") == -2
    # Unreached functions (whose decorator would fail), constants and classes never run.
    assert not {"unreached", "LIMIT", "Shape"} & namespace.keys()


@pytest.mark.parametrize(
    "source",
    [
        "LIMIT = 3\ndef f():\n    return LIMIT\n",
        "class Shape:\n    pass\ndef f():\n    return Shape()\n",
        "def f():\n    return helper()\nif True:\n    def helper():\n        return 1\n",
    ],
    ids=["constant", "class", "nested-definition"],
)
def test_names_that_are_not_top_level_functions_stay_undefined(source):
    loaded = load_code_from_string(source, "f")
    with pytest.raises(NameError):
        loaded()


def test_other_definitions_of_the_name_never_run():
    # The helper reaches `f` again; it must mean the first definition, and the
    # second one (whose decorator raises) must not be executed.
    source = (
        "def boom(fn):\n    raise RuntimeError('second definition ran')\n"
        "def f(n):\n    return 'first' if n == 0 else again(n - 1)\n"
        "def again(n):\n    return f(n)\n"
        "@boom\ndef f(n):\n    return 'second'\n"
    )
    f = load_code_from_string(source, "f")
    assert f(3) == "first" and "boom" not in f.__globals__


def test_later_definition_of_a_helper_is_the_one_loaded():
    source = "def f():\n    return h()\n@missing\ndef h():\n    return 1\ndef h():\n    return 2\n"
    assert load_code_from_string(source, "f")() == 2


def test_helpers_run_in_source_order():
    # As in the module itself, a default value that calls a helper defined
    # further down fails when the definition runs.
    with pytest.raises(RuntimeError) as caught:
        load_code_from_string("def f(x=helper()):\n    return x\ndef helper():\n    return 1\n", "f")
    assert str(caught.value) == "Error executing function 'f': name 'helper' is not defined"
    assert load_code_from_string("def helper():\n    return 1\ndef f(x=helper()):\n    return x\n", "f")() == 1


# Names and error texts are any text: the messages carry them whole, including
# characters that do not encode as UTF-8 (an undecodable file name decoded with
# surrogate escapes) and embedded NUL characters.
@pytest.mark.parametrize(
    "source, name, error, expected",
    [
        ("def f():\n    pass\n", "g\x00h", ValueError, "Function 'g\x00h' not found in source code."),
        ("def f():\n    pass\n", "\udcff", ValueError, "Function '\udcff' not found in source code."),
        ("@(lambda fn: None)\ndef f():\n    pass\n", "f", ValueError, "Function 'f' was not successfully loaded."),
        ("def f(x=(_ for _ in ()).throw(OSError('no such file: \\udcff\\x00'))):\n    pass\n", "f",
         RuntimeError, "Error executing function 'f': no such file: \udcff\x00"),
    ],
    ids=["nul-in-name", "surrogate-in-name", "fetch", "surrogate-and-nul-in-error-text"],
)
def test_messages_carry_any_text(source, name, error, expected):
    with pytest.raises(error) as caught:
        load_code_from_string(source, name)
    assert str(caught.value) == expected
