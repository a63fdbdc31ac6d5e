"""Capture and loading of decorated functions: the file read is the function's own,
and the definition loaded is the one that runs."""
import json
import os
import uuid

import pytest

from quelvar_sdk.fast import inspect as qv_inspect
from quelvar_sdk.testing.data import build_recipe
from user_module_support import user_module  # noqa: F401 (a fixture)


def round_trip(function, directory):
    """Captures `function`, writes the capture as a recipe, and loads it back as a recipe is loaded."""
    file_path, name, code = qv_inspect.get_cleaned_module_source(function)
    recipe = build_recipe(directory / f"recipe_{uuid.uuid4().hex}", source=code, fn_name=name)
    with open(os.path.join(recipe, "preprocessor", "code.py"), encoding="utf-8") as file:
        source = file.read()
    with open(os.path.join(recipe, "preprocessor", "meta.json"), encoding="utf-8") as file:
        fn_name = json.load(file)["fn_name"]
    return file_path, code, qv_inspect.load_code_from_string(source_code=source, function_name=fn_name)


CONTEXT_MANAGER = '''\
"""Reads a text file inside a managed block."""
import contextlib


@contextlib.contextmanager
def opened(path):
    handle = open(path, encoding="utf-8")
    try:
        yield handle.read().upper()
    finally:
        handle.close()
'''


def test_context_manager_generator_round_trips(user_module, tmp_path):
    module = user_module(CONTEXT_MANAGER)
    text_file = tmp_path / "input.txt"
    text_file.write_text("some text", encoding="utf-8")

    file_path, code, loaded = round_trip(module.opened, tmp_path)

    assert file_path == module.__file__
    assert code.startswith('"""Reads a text file inside a managed block."""')
    assert "@contextlib.contextmanager" in code and "import contextlib" in code
    with module.opened(text_file) as original, loaded(text_file) as reloaded:
        assert reloaded == original == "SOME TEXT"


@pytest.mark.parametrize("decorator", ["functools.lru_cache(maxsize=None)", "functools.lru_cache", "functools.cache"])
def test_cached_function_with_a_helper_round_trips(user_module, tmp_path, decorator):
    module = user_module(f'''\
        import functools
        import os


        def square(value):
            return value * value


        @{decorator}
        def sum_of_squares(count):
            return sum(square(index) for index in range(count))
        ''')

    file_path, code, loaded = round_trip(module.sum_of_squares, tmp_path)

    assert file_path == module.__file__
    assert "import functools" in code and "import os" not in code and "def square(" in code
    assert loaded(10) == module.sum_of_squares(10) == 285
    # The loaded function is cached as the original is.
    assert loaded.cache_info().currsize == 1


@pytest.mark.parametrize(
    "imports, marker",
    [
        ("from typing import overload, Union", "overload"),
        ("import typing\nfrom typing import Union", "typing.overload"),
        ("import typing_extensions\nfrom typing import Union", "typing_extensions.overload"),
        ("from typing_extensions import overload\nfrom typing import Union", "overload"),
        ("import typing as t\nfrom typing import Union", "t.overload"),
        ("import typing_extensions as te\nfrom typing import Union", "te.overload"),
    ],
)
def test_overloaded_function_round_trips(user_module, tmp_path, imports, marker):
    module = user_module(f'''\
{imports}


@{marker}
def double(value: int) -> int: ...


@{marker}
def double(value: str) -> str: ...


def double(value: Union[int, str]):
    return value * 2
''')

    _, code, loaded = round_trip(module.double, tmp_path)

    # The capture keeps the stubs beside the implementation.
    assert code.count("def double(") == 3
    assert loaded(21) == module.double(21) == 42
    assert loaded("ab") == module.double("ab") == "abab"


DECORATORS = '''\
import functools


def tagged(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return ("tagged", function(*args, **kwargs))

    return wrapper
'''


def test_own_decorator_in_the_same_module_round_trips(user_module, tmp_path):
    module = user_module(DECORATORS + '''

@tagged
def shout(text):
    return text.upper() + "!"
''')

    file_path, code, loaded = round_trip(module.shout, tmp_path)

    assert file_path == module.__file__
    assert "def tagged(" in code
    assert loaded("hi") == module.shout("hi") == ("tagged", "HI!")


def test_own_decorator_from_another_module_round_trips(user_module, tmp_path):
    decorators = user_module(DECORATORS, name=f"user_decorators_{uuid.uuid4().hex}")
    module = user_module(f'''\
        """Shouting."""
        from {decorators.__name__} import tagged


        @tagged
        def shout(text):
            return text.upper() + "!"
        ''')

    file_path, code, loaded = round_trip(module.shout, tmp_path)

    assert file_path == module.__file__
    assert code.startswith('"""Shouting."""')
    assert loaded("hi") == module.shout("hi") == ("tagged", "HI!")


def test_full_source_is_the_file_of_the_unwrapped_function(user_module):
    module = user_module(CONTEXT_MANAGER)
    with open(module.__file__, encoding="utf-8") as file:
        assert qv_inspect.get_full_source_with_imports(module.opened) == file.read()


@pytest.mark.parametrize(
    "source, expected",
    [
        # Only stubs: the first definition is loaded, as before.
        ("from typing import overload\n@overload\ndef f(x: int) -> int: ...\n@overload\ndef f(x: str) -> str: ...\n",
         NotImplementedError),
        # A stub after the implementation does not displace it.
        ("import typing\ndef f(x):\n    return 'impl'\n@typing.overload\ndef f(x: int) -> int: ...\n", "impl"),
        # An `overload` of the user's own is an ordinary decorator: its definition is the first.
        ("def overload(function):\n    return function\n@overload\ndef f(x):\n    return 'own'\n"
         "def f(x):\n    return 'second'\n", "own"),
    ],
)
def test_overload_stubs_are_passed_over_only_when_they_are_typing_stubs(source, expected):
    loaded = qv_inspect.load_code_from_string(source, "f")
    if isinstance(expected, type):
        with pytest.raises(expected):
            loaded(1)
    else:
        assert loaded(1) == expected


@pytest.mark.parametrize(
    "imports, decorator, expected",
    [
        ("import typing as t", "t.overload", "implementation"),
        ("import os, typing_extensions as te", "te.overload", "implementation"),
        ("import typing", "typing.overload", "implementation"),
        ("import typing_extensions", "typing_extensions.overload", "implementation"),
        ("import typing as t\nimport typing_extensions as te", "te.overload", "implementation"),
        # A name bound to a module of the user's own is an ordinary decorator: its definition is the first.
        ("import own_decorators as t", "t.overload", "decorated"),
        ("import typing as t, own_decorators as te", "te.overload", "decorated"),
    ],
)
def test_overload_stubs_through_a_module_name(user_module, imports, decorator, expected):
    user_module("def overload(function):\n    return function\n", name="own_decorators")
    source = f"{imports}\n@{decorator}\ndef f(x):\n    return 'decorated'\ndef f(x):\n    return 'implementation'\n"
    assert qv_inspect.load_code_from_string(source, "f")(1) == expected
