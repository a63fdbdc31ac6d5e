"""Source capture, import pruning, notebook source retrieval and package discovery."""
import ast
import importlib.metadata
import inspect
import json
import linecache
import os
import stat
import subprocess
import sys
import textwrap
import types
import uuid

import black
import pytest
from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under

from quelvar_sdk.dto.preprocessor import Package
from quelvar_sdk.fast import inspect as qv_inspect
from quelvar_sdk.testing.data import CHAT_ROWS, build_recipe
from user_module_support import user_module  # noqa: F401 (a fixture)


def formatted(text):
    """What the capture must produce for module text `text`: regenerated from its tree, in black's default style."""
    return black.format_str(ast.unparse(ast.parse(textwrap.dedent(text))), mode=black.FileMode())


# ---------------------------------------------------------------------------
# The round trip: capture a recipe function, write the recipe, load it back, run it.

RECIPE_MODULE = '''\
"""A user's preprocessing code, with more in it than the recipe needs."""
from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING

from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role

if TYPE_CHECKING:
    from datasets import Dataset

GREETING = "hello"


class Unused:
    pass


def tidy(text: str) -> str:
    """Collapses runs of white space."""
    return " ".join(text.split())


def turn_order(message: ChatMessage) -> int:
    return [Role.SYSTEM, Role.USER, Role.ASSISTANT].index(message.role)


def to_chat_sample(row: dict[str, str], dataset: Dataset | None = None) -> ModelChatInput:
    messages = [ChatMessage(role=Role.ASSISTANT, content=tidy(row["answer"]))]
    messages.append(ChatMessage(role=Role.USER, content=tidy(row["question"])))
    if row.get("system"):
        messages.append(ChatMessage(role=Role.SYSTEM, content=row["system"]))
    return ModelChatInput(messages=sorted(messages, key=turn_order), images=[])


def not_needed():
    return os.getcwd(), json.dumps(GREETING)


if __name__ == "__main__":
    print(not_needed())
'''


def test_captured_recipe_loads_and_runs(user_module, tmp_path):
    module = user_module(RECIPE_MODULE)
    file_path, func_name, cleaned_code = qv_inspect.get_cleaned_module_source(module.to_chat_sample)
    assert (file_path, func_name) == (module.__file__, "to_chat_sample")
    # The `__future__` import keeps the annotation naming `Dataset`, which is
    # only imported for type checkers, from being evaluated when loaded.
    assert cleaned_code == formatted(
        '''\
        """A user's preprocessing code, with more in it than the recipe needs."""
        from __future__ import annotations
        from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role

        def tidy(text: str) -> str:
            """Collapses runs of white space."""
            return " ".join(text.split())

        def turn_order(message: ChatMessage) -> int:
            return [Role.SYSTEM, Role.USER, Role.ASSISTANT].index(message.role)

        def to_chat_sample(row: dict[str, str], dataset: Dataset | None = None) -> ModelChatInput:
            messages = [ChatMessage(role=Role.ASSISTANT, content=tidy(row["answer"]))]
            messages.append(ChatMessage(role=Role.USER, content=tidy(row["question"])))
            if row.get("system"):
                messages.append(ChatMessage(role=Role.SYSTEM, content=row["system"]))
            return ModelChatInput(messages=sorted(messages, key=turn_order), images=[])
        '''
    )

    recipe = build_recipe(tmp_path / "recipe", source=cleaned_code, fn_name=func_name)
    with open(os.path.join(recipe, "preprocessor", "code.py"), encoding="utf-8") as file:
        source = file.read()
    with open(os.path.join(recipe, "preprocessor", "meta.json"), encoding="utf-8") as file:
        name = json.load(file)["fn_name"]
    loaded = qv_inspect.load_code_from_string(source, name)

    for row in CHAT_ROWS[:6]:
        untidy = dict(row, question="  " + row["question"].replace(" ", "   "))
        assert loaded(untidy) == module.to_chat_sample(untidy)
    sample = loaded(CHAT_ROWS[0])
    assert [m.role.value for m in sample.messages] == ["system", "user", "assistant"]


# ---------------------------------------------------------------------------
# Source capture

WORKED_EXAMPLE = '''\
"""Worked example."""
import os
import sys
from typing import List, Dict


def u():
    return sys.argv


def g(path):
    return os.path.join(path, "x")


def f(names: List[str]):
    return [g(name) for name in names]
'''

CAPTURE_CASES = [
    pytest.param(
        WORKED_EXAMPLE,
        "f",
        '''\
        """Worked example."""
        import os
        from typing import List

        def g(path):
            return os.path.join(path, "x")

        def f(names: List[str]):
            return [g(name) for name in names]
        ''',
        id="worked-example",
    ),
    pytest.param(
        "def c():\n    return 1\ndef unrelated():\n    return 0\ndef a():\n    return b()\ndef b():\n    return c()\n",
        "a",
        "def c():\n    return 1\ndef a():\n    return b()\ndef b():\n    return c()\n",
        id="chain-in-module-order",
    ),
    pytest.param(
        "def even(n):\n    return n == 0 or odd(n - 1)\ndef odd(n):\n    return n != 0 and even(n - 1)\n",
        "even",
        "def even(n):\n    return n == 0 or odd(n - 1)\ndef odd(n):\n    return n != 0 and even(n - 1)\n",
        id="mutual-recursion",
    ),
    pytest.param(
        '"""Doc."""\nimport os\nx = 1\n"""second string"""\ndef f():\n    "own docstring"\n    return os.sep\n',
        "f",
        '"""Doc."""\nimport os\ndef f():\n    "own docstring"\n    return os.sep\n',
        id="docstring-only-first-string",
    ),
    pytest.param(
        "import os\nb'bytes'\n42\ndef f():\n    return os.sep\n'later string'\n",
        "f",
        "import os\ndef f():\n    return os.sep\n'later string'\n",
        id="first-text-string-wherever-it-stands",
    ),
    pytest.param(
        "import json\n"
        "try:\n    import yaml\nexcept ImportError:\n    yaml = None\n"
        "LIMIT = 3\n"
        "class Shape:\n    pass\n"
        "async def fetch():\n    pass\n"
        "def f():\n    return json.dumps(LIMIT)\n"
        "if __name__ == '__main__':\n    f()\n",
        "f",
        "import json\ndef f():\n    return json.dumps(LIMIT)\n",
        id="classes-constants-blocks-dropped",
    ),
    pytest.param(
        "def f():\n    return 1\ndef g():\n    return f()\ndef f():\n    return 2\n",
        "g",
        "def f():\n    return 1\ndef g():\n    return f()\ndef f():\n    return 2\n",
        id="both-definitions-kept",
    ),
    pytest.param(
        "import functools\n"
        "def key(x):\n    return -x\n"
        "def logged(fn):\n    return fn\n"
        "def scale(x):\n    return 2 * x\n"
        "def called_as_method():\n    pass\n"
        "@logged\n"
        "def f(xs):\n    return sorted(map(scale, xs), key=key), functools.reduce, xs.called_as_method()\n",
        "f",
        "import functools\n"
        "def key(x):\n    return -x\n"
        "def logged(fn):\n    return fn\n"
        "def scale(x):\n    return 2 * x\n"
        "@logged\n"
        "def f(xs):\n    return sorted(map(scale, xs), key=key), functools.reduce, xs.called_as_method()\n",
        id="values-and-bare-decorators-followed",
    ),
    pytest.param(
        "# a comment\nimport os   # why\n\n\n\ndef f( ):\n    return os.sep # trailing\n",
        "f",
        "import os\ndef f():\n    return os.sep\n",
        id="comments-and-layout-not-kept",
    ),
]


@pytest.mark.parametrize("module_text, name, expected", CAPTURE_CASES)
def test_capture(user_module, module_text, name, expected):
    module = user_module(module_text)
    file_path, func_name, cleaned_code = qv_inspect.get_cleaned_module_source(getattr(module, name))
    assert (file_path, func_name) == (module.__file__, name)
    assert cleaned_code == formatted(expected)


def test_capture_of_objects_without_a_top_level_def(user_module):
    module = user_module(
        '"""Doc."""\nimport os\nfrom os.path import *\n'
        "class Shape:\n    def area(self):\n        return os.sep\n"
        "def outer():\n    def inner():\n        pass\n    return inner\n"
        "def area():\n    return 'top-level area'\n"
    )
    assert qv_inspect.get_cleaned_module_source(module.outer())[2] == formatted('"""Doc."""\nfrom os.path import *\n')
    # A top-level definition of the same name is captured instead of the method.
    assert qv_inspect.get_cleaned_module_source(module.Shape.area)[2] == formatted(
        '"""Doc."""\nfrom os.path import *\ndef area():\n    return "top-level area"\n'
    )


def test_capture_of_a_file_that_does_not_parse(user_module, tmp_path):
    module = user_module("def f():\n    return 1\n")
    with open(module.__file__, "a", encoding="utf-8") as file:
        file.write("def broken(:\n")
    with pytest.raises(SyntaxError):
        qv_inspect.get_cleaned_module_source(module.f)


def test_capture_falls_back_to_notebook_path_when_the_file_is_unknown(monkeypatch, capsys):
    # A built-in has no file, so `inspect.getfile` raises TypeError for it;
    # the source retrieval stands in for a shell that still knows its text.
    monkeypatch.setattr(qv_inspect, "get_full_source_with_imports", lambda obj: "import os\ndef len(x):\n    return 0\n")
    assert qv_inspect.get_cleaned_module_source(len) == ("<ipython-input>", "len", "def len(x):\n    return 0\n")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (types.SimpleNamespace(), AttributeError, "'types.SimpleNamespace' object has no attribute '__name__'"),
        (types.SimpleNamespace(__name__=b"f"), TypeError,
         "Argument 'func_name' has incorrect type (expected str, got bytes)"),
    ],
    ids=["no-name", "name-not-text"],
)
def test_capture_errors_propagate(monkeypatch, obj, error, message):
    monkeypatch.setattr(qv_inspect, "get_full_source_with_imports", lambda obj: "def f():\n    pass\n")
    monkeypatch.setattr(inspect, "getfile", lambda obj: "somewhere.py")
    with pytest.raises(error) as caught:
        qv_inspect.get_cleaned_module_source(obj)
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# Call-graph walk

DEPENDENCY_CASES = [
    ("def f():\n    return g()\ndef g():\n    return h()\ndef h():\n    return 1\ndef other():\n    pass\n", "f",
     {"f", "g", "h"}),
    ("def f(xs):\n    return sorted(xs, key=g)\ndef g(x):\n    return x\n", "f", {"f", "g"}),
    ("def f(xs):\n    return list(map(g, xs))\ndef g(x):\n    return x\n", "f", {"f", "g"}),
    ("@deco\ndef f():\n    pass\ndef deco(fn):\n    return fn\n", "f", {"f", "deco"}),
    ("@deco(1)\ndef f():\n    pass\ndef deco(n):\n    return lambda fn: fn\n", "f", {"f", "deco"}),
    ("def f(x=g()) -> h:\n    pass\ndef g():\n    pass\ndef h():\n    pass\n", "f", {"f", "g", "h"}),
    ("def f(obj):\n    return obj.g(), mod.g()\ndef g():\n    pass\n", "f", {"f"}),
    # Any name read that names a top-level function counts, even one a local shadows.
    ("def f():\n    g = 1\n    return g\ndef g():\n    pass\n", "f", {"f", "g"}),
    ("def f():\n    g = 1\ndef g():\n    pass\n", "f", {"f"}),
    ("def f():\n    return f()\n", "f", {"f"}),
    ("def f():\n    return g()\ndef g():\n    return 1\ndef g():\n    return h()\ndef h():\n    pass\n", "f",
     {"f", "g", "h"}),
    ("g()\ndef f():\n    pass\ndef g():\n    pass\n", "f", {"f"}),
    ("class f:\n    def g(self):\n        pass\n", "f", set()),
    ("async def f():\n    return g()\ndef g():\n    pass\n", "f", set()),
    ("def f():\n    class Inner:\n        x = g()\n    return [h(y) for y in Inner.x]\ndef g():\n    pass\ndef h(y):\n    pass\n",
     "f", {"f", "g", "h"}),
]


@pytest.mark.parametrize("source, name, expected", DEPENDENCY_CASES)
def test_function_dependencies(source, name, expected):
    tree = ast.parse(source)
    before = ast.dump(tree)
    assert qv_inspect.get_function_dependencies(tree, name) == expected
    assert qv_inspect.get_function_dependencies(tree=tree, func_name=name) == expected
    assert ast.dump(tree) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qv_inspect.get_function_dependencies(ast.parse(""), None),
         "Argument 'func_name' has incorrect type (expected str, got NoneType)"),
        (lambda: qv_inspect.get_function_dependencies(ast.parse("")),
         "get_function_dependencies() takes exactly 2 positional arguments (1 given)"),
        (lambda: qv_inspect.remove_unused_imports(ast.parse(""), ["f"]),
         "Argument 'needed_functions' has incorrect type (expected set, got list)"),
        (lambda: qv_inspect.remove_unused_imports(ast.parse(""), frozenset()),
         "Argument 'needed_functions' has incorrect type (expected set, got frozenset)"),
        (lambda: qv_inspect.remove_unused_imports(ast.parse(""), None),
         "Argument 'needed_functions' has incorrect type (expected set, got NoneType)"),
        (lambda: qv_inspect.remove_unused_imports(ast.parse(""), set(), tree=1),
         "remove_unused_imports() got multiple values for keyword argument 'tree'"),
        (lambda: qv_inspect.get_cleaned_module_source(),
         "get_cleaned_module_source() takes exactly 1 positional argument (0 given)"),
        (lambda: qv_inspect.get_full_source_with_imports(object=len),
         "get_full_source_with_imports() got an unexpected keyword argument 'object'"),
        (lambda: qv_inspect.get_ipython_imports(1), "get_ipython_imports() takes exactly 0 positional arguments (1 given)"),
        (lambda: qv_inspect.find_dependencies(b"x.py"), "Argument 'code_file' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_public_signatures():
    assert qv_inspect.find_dependencies.__doc__ == "Extract root package names from imports in a Python file"
    assert qv_inspect.find_dependencies.__annotations__ == {"code_file": "str", "return": "List[Package]"}
    assert qv_inspect.get_full_source_with_imports.__annotations__ == {"obj": "Any", "return": "str"}
    assert str(inspect.signature(qv_inspect.remove_unused_imports)) == "(tree, needed_functions: 'set')"
    # The notebook shell package is imported by the functions that use it, never with the module.
    probe = "import sys, quelvar_sdk.fast.inspect; print('IPython' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"


# ---------------------------------------------------------------------------
# Import pruning

# The outcome table: (import statement, body of the one needed function, result).
PRUNING_CASES = [
    ("import os, sys", "sys.exit()", "import sys"),
    ("import numpy as np", "np.zeros(1)", "import numpy as np"),
    ("import numpy as np", "numpy", "import numpy as np"),
    ("import os.path", "os.getcwd()", "import os.path"),
    ("import os.path", "os.path.join('a')", "import os.path"),
    ("import a.b as c", "c", "import a.b as c"),
    ("from m import x, y", "x", "from m import x"),
    ("from m import x as z", "x", "from m import x as z"),
    ("from m import *", "pass", "from m import *"),
    ("from . import x", "x", "from . import x"),
    ("from __future__ import annotations", "pass", "from __future__ import annotations"),
    ("import json", "pass", ""),
    ("from m import x, x", "x", "from m import x"),
    ("from m import x as a, y as a", "a", "from m import y as a"),
    ("from ..pkg import x, y", "y()", "from ..pkg import y"),
    ("import json", "json = 1", "import json"),
    ("import json", "import json\n    json.dumps(1)", "import json"),
    ("import a.b.c", "a.b.c.d()", "import a.b.c"),
    ("import a.b.c", "x.a.b.c", ""),
]


@pytest.mark.parametrize("statement, body, expected", PRUNING_CASES)
def test_import_pruning_outcomes(statement, body, expected):
    tree = ast.parse(f"{statement}\ndef needed():\n    {body}\n")
    qv_inspect.remove_unused_imports(tree, {"needed"})
    imports = [node for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom))]
    assert "\n".join(ast.unparse(node) for node in imports) == expected
    assert isinstance(tree.body[-1], ast.FunctionDef)


def test_pruning_reads_only_needed_functions():
    tree = ast.parse(
        '"""Uses json in the docstring."""\n'
        "import json\nimport os\nimport re\nfrom m import *\nx = 1\n"
        "def other():\n    return re.compile('x')\n"
        "def needed():\n    return os.sep\n"
        "def needed():\n    return json.dumps(1)\n"
    )
    star = tree.body[4]
    qv_inspect.remove_unused_imports(tree, {"needed", "absent"})
    assert ast.unparse(tree).splitlines()[:5] == [
        "\"\"\"Uses json in the docstring.\"\"\"", "import json", "import os", "from m import *", "x = 1"
    ]
    assert tree.body[3] is star
    # Rebuilt statements keep their place but carry no source positions.
    assert not hasattr(tree.body[1], "lineno")


def test_pruning_with_no_names_in_use_keeps_only_star_imports():
    tree = ast.parse("import os\nfrom m import *\nclass C:\n    def method(self):\n        return os.sep\n")
    qv_inspect.remove_unused_imports(needed_functions={"method"}, tree=tree)
    assert ast.unparse(tree) == "from m import *\n\nclass C:\n\n    def method(self):\n        return os.sep"


def test_pruning_without_imports_leaves_the_tree_alone():
    tree = ast.parse("x = 1\ndef f():\n    pass\n")
    body = tree.body
    assert qv_inspect.remove_unused_imports(tree, set()) is None
    assert tree.body is body


def test_pruning_a_tree_without_body():
    with pytest.raises(AttributeError):
        qv_inspect.remove_unused_imports(types.SimpleNamespace(), {"f"})


def test_pruning_a_tree_whose_names_hold_lone_surrogates():
    # A tree built by hand may name anything, text with no UTF-8 form included:
    # such names are matched exactly and rebuilt statements carry them whole.
    tree = ast.parse(
        "import os as o\nimport sys as s\nfrom m import b as c, d\n"
        "def needed():\n    return o, c.x, s2\n"
    )
    tree.body[0].names[0].asname = "o\udcff"
    tree.body[1].names[0].asname = "s\udcfe"
    tree.body[2].module = "m\udcff"
    tree.body[2].names[0].asname = "c\udcff"
    o, c_x, s2 = tree.body[3].body[0].value.elts
    o.id, c_x.value.id, s2.id = "o\udcff", "c\udcff", "s\udcff"
    qv_inspect.remove_unused_imports(tree, {"needed"})
    assert [ast.dump(node) for node in tree.body[:-1]] == [
        ast.dump(ast.Import(names=[ast.alias(name="os", asname="o\udcff")])),
        ast.dump(ast.ImportFrom(module="m\udcff", names=[ast.alias(name="b", asname="c\udcff")], level=0)),
    ]


# ---------------------------------------------------------------------------
# Source retrieval

def test_full_source_of_a_file_object_is_the_whole_file(user_module, capsys):
    module = user_module("# A module.\nimport os\n\ndef f():\n    return 'é'\n\nX = 1\n")
    with open(module.__file__, encoding="utf-8") as file:
        assert qv_inspect.get_full_source_with_imports(module.f) == file.read()
    assert qv_inspect.get_full_source_with_imports(obj=module) == "# A module.\nimport os\n\ndef f():\n    return 'é'\n\nX = 1\n"
    assert capsys.readouterr().out == ""


def test_full_source_of_code_compiled_from_a_string():
    text = "def made():\n    return 1\n"
    file_name = f"<generated-{uuid.uuid4().hex}>"
    compiled = "x = 0\n" + text
    linecache.cache[file_name] = (len(compiled), None, compiled.splitlines(True), file_name)
    try:
        namespace = {}
        exec(compile(compiled, file_name, "exec"), namespace)
        assert qv_inspect.get_full_source_with_imports(namespace["made"]) == text
    finally:
        linecache.cache.pop(file_name, None)


def test_full_source_of_a_file_that_is_not_utf8(user_module, capsys):
    # The interpreter reads it through its coding line; the whole-file read is UTF-8 only.
    module = user_module("# -*- coding: latin-1 -*-\ndef f():\n    return 1\n")
    with open(module.__file__, "ab") as file:
        file.write("# caf\u00e9\n".encode("latin-1"))
    linecache.checkcache(module.__file__)
    assert qv_inspect.get_full_source_with_imports(module.f) == "def f():\n    return 1\n"
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error getting source code: 'utf-8' codec can't decode byte 0xe9")
    assert out.count("\n") == 1


@pytest.mark.parametrize("obj", [len, "some text"])
def test_full_source_without_source_warns_then_raises(obj, capsys):
    with pytest.raises(TypeError) as caught:
        qv_inspect.get_full_source_with_imports(obj)
    assert capsys.readouterr().out == f"Warning: Error getting source code: {caught.value}\n"


# ---------------------------------------------------------------------------
# Notebook shell: a real in-process IPython shell running cells

# (through the `shell` fixture of tests/conftest.py)

def test_no_shell_means_no_imports(capsys):
    import IPython
    from IPython.core.interactiveshell import InteractiveShell

    InteractiveShell.clear_instance()
    assert IPython.get_ipython() is None
    assert qv_inspect.get_ipython_imports() == []
    assert qv_inspect.find_dependencies("<ipython-input>") == []
    assert capsys.readouterr().out == ""


def test_without_the_shell_package(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert qv_inspect.get_ipython_imports() == []
    assert qv_inspect.find_dependencies("<ipython-input-1-abc>") == []
    assert capsys.readouterr().out == (
        "Warning: Error getting IPython imports: import of IPython halted; None in sys.modules\n"
        "Warning: Error finding dependencies: import of IPython halted; None in sys.modules\n"
    )


def test_shell_import_lines(shell, capsys):
    baseline = set(qv_inspect.get_ipython_imports())
    # What a fresh shell puts in its own namespace (its helpers, the builtins module).
    assert baseline == {"import IPython", "import builtins"}
    shell.run("import json")
    shell.run("import os.path as p\nfrom collections import OrderedDict as OD, deque")
    shell.run("from ..p import x as y, z")
    shell.run("from . import w")
    shell.run("def broken(:")
    shell.run("if True:\n    def later():\n        import zlib\n    import json")
    shell.user_ns["In"].append(42)
    shell.user_ns["In"].append("import csv as table")
    shell.user_ns["mime"] = __import__("email.mime.text", fromlist=["MIMEText"]).MIMEText
    private = types.ModuleType("_private_things")
    exec("def hidden():\n    pass\n", private.__dict__)
    shell.user_ns["hidden"] = private.hidden
    sys.modules["_private_things"] = private
    try:
        lines = qv_inspect.get_ipython_imports()
    finally:
        del sys.modules["_private_things"]
    assert len(lines) == len(set(lines))
    assert set(lines) - baseline == {
        "import json",
        "import os.path as p",
        "import posixpath",
        "from collections import OrderedDict as OD, deque",
        "import collections",
        "from ..p import x as y, z",
        "import zlib",
        "import csv as table",
        "import email",
    }
    capsys.readouterr()


def test_shell_namespace_error_is_a_warning(shell, capsys):
    odd = types.ModuleType("odd")
    odd.__name__ = 5
    shell.user_ns["odd"] = odd
    assert qv_inspect.get_ipython_imports() == []
    assert capsys.readouterr().out == "Warning: Error getting IPython imports: 'int' object has no attribute 'startswith'\n"


def test_source_of_a_cell_function_has_the_shell_imports(shell, capsys):
    shell.run("import json\nimport os")
    shell.run("x = 1\ndef f(value):\n    return json.dumps(value)\ny = 2")
    f = shell.user_ns["f"]
    own = "def f(value):\n    return json.dumps(value)\n"
    lines = qv_inspect.get_ipython_imports()
    assert {"import json", "import os"} <= set(lines)
    assert qv_inspect.get_full_source_with_imports(f) == "\n".join(lines) + "\n\n" + own


def test_source_of_a_cell_function_without_shell_imports(shell, monkeypatch):
    shell.run("def f():\n    return 1")
    monkeypatch.setattr(qv_inspect, "get_ipython_imports", lambda: [])
    assert qv_inspect.get_full_source_with_imports(shell.user_ns["f"]) == "def f():\n    return 1\n"


def test_capture_of_a_cell_function(shell, capsys):
    shell.run("import json\nimport os\nfrom typing import List")
    shell.run("def helper_from_another_cell():\n    return os.sep")
    shell.run("def f(values: List[int]):\n    return json.dumps(values)")
    f = shell.user_ns["f"]
    file_path, func_name, cleaned_code = qv_inspect.get_cleaned_module_source(f)
    assert file_path == inspect.getfile(f) and file_path.startswith("<ipython-input-")
    assert func_name == "f"
    assert cleaned_code == formatted(
        "import json\nfrom typing import List\ndef f(values: List[int]):\n    return json.dumps(values)\n"
    )
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Package dependency discovery

@pytest.fixture
def pipdeptree_on_path(monkeypatch):
    """The environment's own pipdeptree command, found the way the kit finds it: on PATH."""
    bin_dir = os.path.dirname(sys.executable)
    assert os.path.exists(os.path.join(bin_dir, "pipdeptree"))
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ.get("PATH", ""))


@pytest.fixture
def scripted_pipdeptree(tmp_path, monkeypatch):
    """A `pipdeptree` command on PATH that records its arguments and prints a given output.

    Stands for the real command where a test needs output the real one never gives.
    """
    bin_dir = tmp_path / "scripted-bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls.jsonl"

    def install(stdout="[]", status=0):
        script = bin_dir / "pipdeptree"
        script.write_text(
            f"#!{sys.executable}\n"
            "import json, sys\n"
            f"open({str(calls)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n"
            f"sys.stdout.write({stdout!r})\n"
            f"sys.exit({status})\n"
        )
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))

    def recorded():
        if not calls.exists():
            return []
        return [json.loads(line) for line in calls.read_text().splitlines()]

    install.recorded = recorded
    return install


def write(tmp_path, text, name="code.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


def test_dependencies_of_a_real_file(tmp_path, pipdeptree_on_path, capsys):
    code_file = write(
        tmp_path,
        """\
        import os
        import json as j
        from PIL import Image
        from . import sibling
        from .local import thing

        def load():
            import pydantic.fields
            from pydantic.main import BaseModel
            return BaseModel
        """,
    )
    # The pinned command answers nothing at all when one name it is asked for is no installed distribution
    # (`os`, or `PIL`, whose distribution is `pillow`): the answer below needs the file's module roots
    # mapped to their distributions first.
    unmapped = subprocess.run(["pipdeptree", "--json", "--packages", "os,PIL,pydantic"], capture_output=True,
                              text=True)
    assert unmapped.returncode == 0 and unmapped.stdout == ""
    packages = qv_inspect.find_dependencies(code_file)
    assert capsys.readouterr().out == ""
    assert all(type(package) is Package for package in packages)
    names = {package.name.lower() for package in packages}
    # The command answers with the packages asked for and the ones they depend on.
    assert {"pillow", "pydantic", "pydantic_core"} <= names
    assert not {"os", "json", "pil", "sibling", "local"} & names
    for package in packages:
        assert package.version == importlib.metadata.version(package.name)
    # The records are the command's own answer, in its order.
    answer = json.loads(
        subprocess.run(
            ["pipdeptree", "--json", "--packages", "pillow,pydantic"], capture_output=True, text=True
        ).stdout
    )
    assert [(p.name, p.version, p.dependencies) for p in packages] == [
        (e["package"]["package_name"], e["package"]["installed_version"], [d["package_name"] for d in e["dependencies"]])
        for e in answer
    ]
    assert "typing-extensions" in {dep.lower().replace("_", "-") for p in packages for dep in p.dependencies}


def test_command_line_asks_for_distributions(tmp_path, scripted_pipdeptree):
    scripted_pipdeptree()
    code_file = write(tmp_path, "import PIL.Image\nimport PIL\nimport pydantic as pd\nimport os\nimport pydantic\n")
    assert qv_inspect.find_dependencies(code_file) == []
    (arguments,) = scripted_pipdeptree.recorded()
    assert arguments[:2] == ["--json", "--packages"] and len(arguments) == 3
    assert sorted(arguments[2].split(",")) == ["pillow", "pydantic"]


@pytest.mark.parametrize(
    "text",
    ["import os\nimport sys\nfrom collections import abc\n", "from . import sibling\nfrom .local import x\n", ""],
    ids=["standard-library", "relative-and-local", "no-imports"],
)
def test_nothing_installed_runs_no_command(tmp_path, scripted_pipdeptree, capsys, text):
    scripted_pipdeptree()
    assert qv_inspect.find_dependencies(write(tmp_path, text)) == []
    assert scripted_pipdeptree.recorded() == []
    assert capsys.readouterr().out == ""


def test_records_follow_the_command_output(tmp_path, scripted_pipdeptree):
    output = json.dumps(
        [
            {"package": {"key": "zeta", "package_name": "Zeta", "installed_version": "2.0"},
             "dependencies": [{"package_name": "b"}, {"package_name": "a"}]},
            {"package": {"package_name": "alpha", "installed_version": "1.0", "extra": 1}, "dependencies": []},
        ]
    )
    # A failing exit status plays no part when the output is a valid answer.
    scripted_pipdeptree(stdout=output, status=3)
    assert qv_inspect.find_dependencies(write(tmp_path, "import pydantic\n")) == [
        Package(name="Zeta", version="2.0", dependencies=["b", "a"]),
        Package(name="alpha", version="1.0", dependencies=[]),
    ]


@pytest.mark.parametrize(
    "stdout, message",
    [
        ("", "Warning: Error running pipdeptree: Expecting value: line 1 column 1 (char 0)"),
        ("not json", "Warning: Error running pipdeptree: Expecting value: line 1 column 1 (char 0)"),
        ('[{"package": {"package_name": "x"}, "dependencies": []}]', "Warning: Error finding dependencies: 'installed_version'"),
        ("[1]", "Warning: Error finding dependencies: 'int' object is not subscriptable"),
    ],
)
def test_bad_command_output(tmp_path, scripted_pipdeptree, capsys, stdout, message):
    scripted_pipdeptree(stdout=stdout)
    assert qv_inspect.find_dependencies(write(tmp_path, "import pydantic\n")) == []
    assert capsys.readouterr().out == message + "\n"


def test_file_and_command_failures(tmp_path, monkeypatch, capsys):
    missing = str(tmp_path / "missing.py")
    assert qv_inspect.find_dependencies(missing) == []
    assert capsys.readouterr().out == f"Warning: Error finding dependencies: [Errno 2] No such file or directory: {missing!r}\n"
    assert qv_inspect.find_dependencies(code_file=write(tmp_path, "import (\n")) == []
    assert capsys.readouterr().out.startswith("Warning: Error finding dependencies: ")
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    assert qv_inspect.find_dependencies(write(tmp_path, "import pydantic\n")) == []
    assert capsys.readouterr().out == "Warning: Error finding dependencies: [Errno 2] No such file or directory: 'pipdeptree'\n"


def test_dependencies_from_the_running_notebook(shell, pipdeptree_on_path, capsys):
    shell.run("import json")
    shell.run("import pydantic")
    shell.run("from quelvar_sdk.fast.inspect import find_dependencies\nfrom PIL import Image\n"
              "found = find_dependencies('<ipython-input>')")
    names = {package.name.lower() for package in shell.user_ns["found"]}
    # The shell's own namespace brings in IPython itself; earlier cells bring pydantic.
    assert {"pydantic", "pillow", "ipython"} <= names
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Warning lines under outputs that cannot take every character: each function
# reports the failure in one line, with the error's text as the output can
# write it, and returns as it does after any failure.

WARNING_SCRIPTS = {
    "finding dependencies": """
        from quelvar_sdk.fast import inspect as qv_inspect

        def refusing_open(*arguments, **keywords):
            raise OSError(OUTSIDE_TEXT)

        qv_inspect.open = refusing_open
        assert qv_inspect.find_dependencies("code.py") == []
        print("returned")
    """,
    "running pipdeptree": """
        import subprocess
        from quelvar_sdk.fast import inspect as qv_inspect

        def refusing_run(*arguments, **keywords):
            raise subprocess.SubprocessError(OUTSIDE_TEXT)

        subprocess.run = refusing_run
        with open("code.py", "w") as file:
            file.write("import pytest\\n")
        assert qv_inspect.find_dependencies("code.py") == []
        print("returned")
    """,
    "getting source code": """
        import inspect
        import sys
        from quelvar_sdk.fast import inspect as qv_inspect

        with open("user_code.py", "w") as file:
            file.write("def f():\\n    return 1\\n")
        sys.path.insert(0, ".")
        import user_code

        def refusing_open(*arguments, **keywords):
            raise OSError(OUTSIDE_TEXT)

        qv_inspect.open = refusing_open
        assert qv_inspect.get_full_source_with_imports(user_code.f) == inspect.getsource(user_code.f)
        print("returned")
    """,
    # A notebook value whose module cannot be told.
    "getting IPython imports": """
        from IPython.core.interactiveshell import InteractiveShell
        from traitlets.config import Config
        from quelvar_sdk.fast import inspect as qv_inspect

        config = Config()
        config.HistoryManager.hist_file = ":memory:"
        shell = InteractiveShell.instance(config=config)

        class Odd:
            @property
            def __module__(self):
                raise ValueError(OUTSIDE_TEXT)

        shell.user_ns["odd"] = Odd()
        assert qv_inspect.get_ipython_imports() == []
        print("returned")
    """,
}


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize("failure", WARNING_SCRIPTS)
def test_warning_lines_hold_under_strict_outputs(tmp_path, failure, output):
    result = run_under(output, WARNING_SCRIPTS[failure], cwd=tmp_path, env={"IPYTHONDIR": str(tmp_path / "ipython")})
    assert_lines_held(result, f"Warning: Error {failure}: {WRITTEN_TEXT[output]}\nreturned\n")
