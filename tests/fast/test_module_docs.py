"""Every extension module says what it holds: its docstring is what `help()` shows."""
import importlib
import importlib.machinery
import importlib.util
import pathlib
import pkgutil
import pydoc
import re

import pytest

import quelvar_sdk.fast
from quelvar_sdk.testing import add_serving_engine_standin_to_path

# The live handler, and the collector through it, import the serving engine's request class.
add_serving_engine_standin_to_path()

PROBE = "quelvar_sdk.fast._binding_probe"
CMAKE_LISTS = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def walked_extension_modules():
    """The extension modules found by walking the package, as the fuzz test walks it."""
    names = [info.name for info in pkgutil.walk_packages(quelvar_sdk.fast.__path__, "quelvar_sdk.fast.")]
    return sorted(name for name in names
                  if isinstance(importlib.util.find_spec(name).loader, importlib.machinery.ExtensionFileLoader))


WALKED = walked_extension_modules()


def test_the_walk_reaches_every_module_the_build_declares():
    # A module whose sub-package lacks its __init__.py still imports, but no walk finds it.
    declared = set(re.findall(r"^\s*quelvar_add_module\(([\w.]+)\)", CMAKE_LISTS.read_text(), re.M))
    assert declared - {PROBE} <= set(WALKED) <= declared


@pytest.mark.parametrize("name", WALKED)
def test_the_module_docstring_says_what_it_holds(name):
    module = importlib.import_module(name)
    doc = module.__doc__
    assert isinstance(doc, str)
    # A summary line, a blank line, then what the module holds.
    summary, blank, *body = doc.splitlines()
    assert summary.strip() and blank == "" and any(line.strip() for line in body), doc
    assert summary in pydoc.render_doc(module, renderer=pydoc.plaintext)
