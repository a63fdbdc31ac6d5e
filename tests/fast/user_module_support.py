"""A user's own module for the source inspection tests: module text written to a real file and imported."""
import importlib.util
import sys
import textwrap
import uuid

import pytest


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    """Writes module text to a real file in one directory on the import path and imports it by
    name (a fresh one unless `name` is given), as a user's own module would be."""
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []

    def make(text, name=None):
        name = name or f"user_code_{uuid.uuid4().hex}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        created.append(name)
        spec.loader.exec_module(module)
        return module

    yield make
    for name in created:
        sys.modules.pop(name, None)
