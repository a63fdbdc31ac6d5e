#!/usr/bin/env bash
# Builds extension modules into a private tree for development, without touching
# the virtual environment's installed copy:
#
#   tools/dev-build.sh build/mine quelvar_sdk.fast.inspect quelvar_sdk.fast.train.dataset
#   PYTHONPATH=build/mine/site $(tools/bootstrap.sh --print-python) -m pytest tests/fast/test_inspect.py
#
# With no module names, every module is built. The Python layer is copied fresh
# into <dir>/site each time, so the tree always matches the work tree.
#
# An argument name=source.cpp builds a module source from outside the package
# on the layer, as the top-level module <name> in <dir>/site (the tests build
# the README's examples so; see QUELVAR_EXTRA_MODULES in CMakeLists.txt). Each
# run's list replaces the last: a run that names none builds no extras.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder and the sources are the caller's paths: a relative one is
# taken from where the command runs, before the checkout becomes the working
# directory.
from_caller() {
    if [[ $1 == /* ]]; then printf '%s\n' "$1"; else printf '%s\n' "$PWD/$1"; fi
}
dir=$(from_caller "${1:?usage: tools/dev-build.sh <build dir> [dotted module names...] [name=source.cpp...]}")
shift
targets=()
extras=()
for name in "$@"; do
    if [[ $name == *=* ]]; then
        extras+=("${name%%=*}=$(from_caller "${name#*=}")")
        targets+=(--target "quelvar_extra_${name%%=*}")
    else
        targets+=(--target "${name//./_}")
    fi
done
cd "$here"
python=$(tools/bootstrap.sh --print-python)
# CMake (3.26 or later) and Ninja come pinned with the environment: its commands
# go first on PATH, as in an activated environment, whatever the machine has.
PATH="$(dirname "$python"):$PATH"
# Configured on every run (a second or so when nothing changed): the hooks' ATen
# road follows the QUELVAR_ATEN_HOOKS this run was given, never an earlier run's.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVAR_BUILD_TESTING=ON -DPython_EXECUTABLE="$python"
           -Dpybind11_DIR="$("$python" -c 'import pybind11; print(pybind11.get_cmake_dir())')")
# The list is given on every run, empty when this one names none: the cache keeps
# the last one given, and an extra an earlier run named must not be configured
# (and fail once its source has gone) or built again.
configure+=("-DQUELVAR_EXTRA_MODULES=$(IFS=';'; echo "${extras[*]}")")
# The configure's progress stays quiet but for the line that says which road the
# hooks took; its warnings and errors go to standard error as ever, and a failed
# configure stops the script (pipefail).
cmake -S . -B "$dir" "${configure[@]}" | { grep -E '^-- ATen hooks:' || true; }
cmake --build "$dir" "${targets[@]}"
rm -rf "$dir/site"
mkdir -p "$dir/site"
cp -r python/quelvar_sdk "$dir/site/"
find "$dir" -maxdepth 1 -name '*.so' | while read -r library; do
    base=$(basename "$library")
    module=${base%%.*}
    # Find the dotted name that produced this file from the CMake target list.
    for dotted in $(grep -oE 'quelvar_add_module\([a-z0-9_.]+' CMakeLists.txt | sed 's/quelvar_add_module(//'); do
        if [ "${dotted##*.}" = "$module" ]; then
            package=$(dirname "${dotted//.//}")
            mkdir -p "$dir/site/$package"
            cp "$library" "$dir/site/$package/"
        fi
    done
done
# <dir>/extra keeps the libraries of extras earlier runs named; the site takes
# this run's only.
for extra in "${extras[@]}"; do
    find "$dir/extra" -maxdepth 1 -name "${extra%%=*}.*.so" -exec cp {} "$dir/site/" \;
done
