#!/usr/bin/env bash
# Installs the package as a user does, with the newest releases its requirements
# allow, and runs the test suite against that installation:
#
#   1. a new virtual environment (never the project's pinned one), with the
#      interpreter's own pip;
#   2. `pip install .[test]` from this clone, with no constraints of ours, built
#      in a build directory of its own so the incremental development build is
#      left alone;
#   3. the suite from the clone, importing the installed package; the standing
#      fuzz test is left out (`make fuzz` runs it against the pinned set).
#
# It downloads several GB, so it is no part of CI. The environment is kept after
# the run (the installed releases are listed in it) and replaced by the next.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
base=$(tools/bootstrap.sh --print-base-python)
root=${QUELVAR_VENV_ROOT:-$HOME/.cache/quelvar-sdk}
venv="$root/check-latest"

mkdir -p "$root"
rm -rf "$venv"
"$base" -m venv "$venv"
echo "check-latest: installing .[test] into $venv with $("$venv/bin/python" -m pip --version | cut -d' ' -f1-2)"
start=$SECONDS
"$venv/bin/python" -m pip install --quiet -C build-dir=build/check-latest ".[test]"
echo "check-latest: installed in $((SECONDS - start)) s"
"$venv/bin/python" -m pip check
"$venv/bin/python" -m pip freeze --exclude-editable >"$venv/installed.txt"
echo "check-latest: $(grep -iE '^(torch|transformers|datasets|sentence-transformers|numpy|pandas|pillow|rich|pydantic)==' \
    "$venv/installed.txt" | tr '\n' ' ')"
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest --ignore=tests/fuzz/test_fuzz.py "$@"
