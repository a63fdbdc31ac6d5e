#!/usr/bin/env bash
# Creates (or reuses) the project's virtual environment and installs the package.
#
# The environment lives outside the clone, keyed by a hash of constraints.txt, so
# every clone on a machine shares it until the pins change. Prints nothing on
# standard output but, with --print-python, the interpreter's path (with
# --print-base-python, the CPython 3.13 it is made from, creating nothing).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

# What the interpreter says of itself, not its exit status alone: any program
# that ignores its arguments exits 0 too.
is_cpython313() {
    [ "$("$1" -c 'import sys; print(sys.implementation.name, *sys.version_info[:2])' 2>/dev/null)" = "cpython 3 13" ]
}

find_python313() {
    local candidate
    # A named interpreter is the one meant: one that is not a CPython 3.13 stops
    # the bootstrap instead of being passed over for another.
    if [ -n "${QUELVAR_PYTHON:-}" ]; then
        if is_cpython313 "$QUELVAR_PYTHON"; then
            command -v "$QUELVAR_PYTHON"
            return 0
        fi
        local found
        found=$("$QUELVAR_PYTHON" -c 'import platform; print(platform.python_implementation(), platform.python_version())' \
            2>/dev/null) && [ -n "$found" ] || found="no Python that runs"
        echo "bootstrap: QUELVAR_PYTHON=$QUELVAR_PYTHON is not a CPython 3.13 (found: $found);" \
             "name one, or unset QUELVAR_PYTHON to look for python3.13 on PATH and in pyenv" >&2
        return 1
    fi
    for candidate in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if is_cpython313 "$candidate"; then
            command -v "$candidate"
            return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    echo "bootstrap: CPython 3.13 not found (set QUELVAR_PYTHON)" >&2
    return 1
}

# The interpreter environments are made from (check-latest makes its own).
if [ "${1:-}" = "--print-base-python" ]; then
    find_python313
    exit 0
fi

key=$(sha256sum constraints.txt | cut -c1-16)
root=${QUELVAR_VENV_ROOT:-$HOME/.cache/quelvar-sdk}
venv="$root/venv-$key"

mkdir -p "$root"
# Several builds on one machine may ask at once: one creates, the others wait.
exec 9>"$root/.lock-$key"
flock 9
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
    base=$(find_python313)
    echo "bootstrap: creating $venv from $base" >&2
    rm -rf "$venv"
    "$base" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
    # A pin that fails to install fails the bootstrap: nothing is marked complete,
    # so the next run starts over instead of reusing a half-filled environment.
    log="$root/install-$key.log"
    if ! "$venv/bin/python" -m pip install --quiet -r constraints.txt >"$log" 2>&1; then
        grep -v "^WARNING: Location" "$log" >&2
        echo "bootstrap: installing the pinned dependencies failed" >&2
        exit 1
    fi
    "$venv/bin/python" -m pip check >&2
    touch "$venv/.complete"
fi

flock -u 9
if [ "${1:-}" = "--print-python" ]; then
    echo "$venv/bin/python"
    exit 0
fi

# Build and install the package with the tests' probe module; the build
# directory inside the clone keeps rebuilds incremental, ccache (when present)
# keeps new clones cheap. pip is quiet, so the long first build is announced.
if compgen -G "build/*/CMakeCache.txt" >/dev/null; then
    echo "bootstrap: building and installing the package (only what changed is compiled)" >&2
else
    echo "bootstrap: building and installing the package; the first build compiles every native module" \
         "and takes about two minutes" >&2
fi
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps \
    -C cmake.define.QUELVAR_BUILD_TESTING=ON . >&2
