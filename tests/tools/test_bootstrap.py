"""The bootstrap's choice of the CPython 3.13 that environments are made from.

`--print-base-python` makes the choice and creates nothing, so the real script
runs here as a user runs it.
"""
import os
import pathlib
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


def base_python(named):
    env = dict(os.environ, QUELVAR_PYTHON=named)
    return subprocess.run(["bash", "tools/bootstrap.sh", "--print-base-python"], cwd=CHECKOUT, env=env,
                          capture_output=True, text=True, timeout=60)


def test_a_named_cpython_313_is_taken():
    named = os.path.realpath(sys._base_executable)
    result = base_python(named)
    assert (result.returncode, result.stdout, result.stderr) == (0, named + "\n", "")


@pytest.mark.parametrize(
    "program, found",
    [
        # Exits 0 whatever it is asked, as `true` does.
        ("#!/bin/sh\nexit 0\n", "found: no Python that runs"),
        ("#!/bin/sh\nexit 1\n", "found: no Python that runs"),
        # Answers as another implementation of Python 3.13 would.
        ("#!/bin/sh\ncase \"$2\" in *platform*) echo 'PyPy 3.13.1';; *) echo 'pypy 3 13';; esac\n",
         "found: PyPy 3.13.1"),
    ],
    ids=["succeeds-silently", "fails", "another-implementation"],
)
def test_a_named_interpreter_that_is_no_cpython_313_stops_the_bootstrap_naming_it(tmp_path, program, found):
    named = tmp_path / "python"
    named.write_text(program)
    named.chmod(0o755)
    result = base_python(str(named))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"bootstrap: QUELVAR_PYTHON={named} is not a CPython 3.13 ({found}); name one, or "
                             "unset QUELVAR_PYTHON to look for python3.13 on PATH and in pyenv\n")
