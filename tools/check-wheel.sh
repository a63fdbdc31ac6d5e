#!/usr/bin/env bash
# Builds the package as a user gets it and checks that it works on its own:
#
#   1. `python -m build` makes the source distribution and the wheel (with the
#      project environment's pinned build tools, reusing the incremental build
#      directory, so CI does not compile everything twice);
#   2. the wheel alone is installed into a new virtual environment that sees
#      nothing of this clone and none of the project environment's packages but
#      the pinned dependencies: the environment's site-packages is reached
#      through a .pth file placed after the new environment's own, so every
#      `quelvar_sdk` import must resolve to the installed wheel;
#   3. every module of the wheel is imported there, the test-only probe module
#      must be absent, and the run paths of the modules must be relative;
#   4. the hooks' ATen road is decided by each build from what that build was
#      given, never by what an earlier build left in the build directory: more
#      wheels are built one after another in the same directory, with
#      QUELVAR_ATEN_HOOKS given by a define, by the environment or not at all,
#      and each must require exactly the torch release that its two hooked
#      modules link, or keep the range and link no torch library. The wheel of
#      step 1 is held to the same agreement. The first of them also asks for
#      the test-only probe module, which no later wheel may carry. Each of
#      these builds rebuilds only the two modules.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
python=$(tools/bootstrap.sh --print-python)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m build --no-isolation --sdist --outdir "$work/dist" . >"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; exit 1; }
"$python" -m build --no-isolation --wheel --outdir "$work/dist" \
    -C cmake.define.QUELVAR_BUILD_TESTING=OFF . >>"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; exit 1; }
wheel=$(ls "$work"/dist/*.whl)
sdist=$(ls "$work"/dist/*.tar.gz)
echo "check-wheel: built $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB) and $(basename "$sdist")"

# The source distribution carries what a build from it needs.
listing=$(tar -tzf "$sdist")
for needed in pyproject.toml CMakeLists.txt native/core/qv/binding.hpp tools/packaging/quelvar_requirements.py \
              python/quelvar_sdk/__init__.py; do
    grep -qx "[^/]*/$needed" <<<"$listing" || { echo "check-wheel: $needed missing from the sdist" >&2; exit 1; }
done

base=$("$python" -c 'import sys; print(sys._base_executable)')
"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"
own_site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
project_site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$project_site" > "$own_site/zz_pinned_dependencies.pth"
echo "check-wheel: installed package $(du -sk "$own_site/quelvar_sdk" | cut -f1) KiB"

cd "$work"
"$work/venv/bin/python" - "$wheel" "$own_site" <<'PY'
import importlib
import importlib.metadata
import pathlib
import subprocess
import sys
import zipfile

wheel, own_site = sys.argv[1], pathlib.Path(sys.argv[2]).resolve()
names = zipfile.ZipFile(wheel).namelist()
modules = sorted(
    name.split(".")[0].replace("/", ".").removesuffix(".__init__")
    for name in names
    if name.startswith("quelvar_sdk/") and (name.endswith(".py") or name.endswith(".so"))
)
assert not any("_binding_probe" in name for name in names), "the test-only probe module is in the wheel"
# The serving engine is no dependency of the package (it needs a GPU): a module
# that imports its request class can only be imported where the engine is.
NOT_INSTALLABLE_HERE = {"vllm"}


def missing_engine(error):
    while error is not None:
        if isinstance(error, ModuleNotFoundError) and (error.name or "").split(".")[0] in NOT_INSTALLABLE_HERE:
            return error.name
        error = error.__cause__ or error.__context__
    return None


needs_engine = []
for module in modules:
    try:
        imported = importlib.import_module(module)
    except ImportError as error:
        if not missing_engine(error):
            raise
        needs_engine.append(module)
        continue
    location = pathlib.Path(imported.__file__).resolve()
    assert location.is_relative_to(own_site), f"{module} imported from {location}, not from the installed wheel"
for name in names:
    if not name.endswith(".so"):
        continue
    dynamic = subprocess.run(["readelf", "-d", str(own_site / name)], capture_output=True, text=True, check=True).stdout
    for line in dynamic.splitlines():
        if "RUNPATH" in line or "RPATH" in line:
            paths = line.split("[", 1)[1].rstrip("]").split(":")
            assert all(path.startswith("$ORIGIN") for path in paths), f"{name} has a run path {paths}"
requirements = importlib.metadata.requires("quelvar-sdk-fast")
torch = [requirement for requirement in requirements if requirement.startswith("torch") and "vision" not in requirement]
print(f"check-wheel: imported {len(modules) - len(needs_engine)} modules from the installed wheel; requires {torch[0]}")
if needs_engine:
    print(f"check-wheel: not imported without the serving engine: {', '.join(needs_engine)}")
PY

# 4. The road of the hooks, build after build in one build directory.
cd "$here"
torch_version=$("$python" tools/packaging/quelvar_requirements.py | sed -n 2p)
if [ -z "$torch_version" ]; then
    echo "check-wheel: the project environment has no torch with ATen headers to build the hooks' road against" >&2
    exit 1
fi

# check_road <wheel> <aten|python|either> <what its build was given> [probe]
check_road() {
    "$python" - "$1" "$2" "$3" "$torch_version" "${4:-}" <<'PY'
import subprocess
import sys
import tempfile
import zipfile

from packaging.requirements import Requirement

wheel, expected, given, torch_version, probe = sys.argv[1:]
HOOKED = ("quelvar_sdk/fast/train/layer_scorer/gradient", "quelvar_sdk/fast/train/rank/keelspan")
TORCH_LIBRARIES = {"libtorch_cpu.so", "libc10.so"}
with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as unpacked:
    # The test-only probe module follows its define the same way.
    has_probe = any("_binding_probe" in name for name in archive.namelist())
    assert has_probe == (probe == "probe"), \
        f"built with {given}: the probe module is {'in' if has_probe else 'missing from'} the wheel"
    metadata = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
    requirements = [Requirement(line.split(": ", 1)[1]) for line in archive.read(metadata).decode().splitlines()
                    if line.startswith("Requires-Dist: ")]
    torch = [requirement for requirement in requirements if requirement.name == "torch"]
    assert len(torch) == 1, f"built with {given}: the wheel requires torch {len(torch)} times"
    specifiers = list(torch[0].specifier)
    pinned = len(specifiers) == 1 and specifiers[0].operator == "=="
    if pinned:
        assert specifiers[0].version == torch_version, \
            f"built with {given}: {torch[0]} pins another torch than the installed {torch_version}"
    links = {}
    for prefix in HOOKED:
        [name] = [name for name in archive.namelist() if name.startswith(prefix + ".") and name.endswith(".so")]
        dynamic = subprocess.run(["readelf", "-d", archive.extract(name, unpacked)],
                                 capture_output=True, text=True, check=True).stdout
        needed = {line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}
        links[prefix.rsplit("/", 1)[1]] = sorted(needed & TORCH_LIBRARIES)
road = "aten" if pinned else "python"
for module, libraries in links.items():
    want = sorted(TORCH_LIBRARIES) if pinned else []
    assert libraries == want, \
        f"built with {given}: the wheel requires {torch[0]}, but {module} links {libraries or 'no torch library'}"
assert expected in (road, "either"), f"built with {given}: the {road} road was built, not the {expected} road"
print(f"check-wheel: built with {given}: requires {torch[0]}; gradient and keelspan link "
      f"{', '.join(links['gradient']) or 'no torch library'}")
PY
}

check_road "$wheel" either "this run's settings"
step=0
# build_road <aten|python> <what the build is given> [NAME=value ...] -- [build options ...]
build_road() {
    local expected=$1 given=$2 assignments=()
    shift 2
    while [ "$1" != "--" ]; do assignments+=("$1"); shift; done
    shift
    step=$((step + 1))
    local probe=""
    [[ " $* " == *" cmake.define.QUELVAR_BUILD_TESTING=ON "* ]] && probe=probe
    env -u QUELVAR_ATEN_HOOKS -u CMAKE_ARGS -u SKBUILD_CMAKE_DEFINE -u SKBUILD_CMAKE_ARGS "${assignments[@]}" \
        "$python" -m build --no-isolation --wheel --outdir "$work/road-$step" \
        "$@" . >"$work/road-$step.log" 2>&1 \
        || { cat "$work/road-$step.log" >&2; exit 1; }
    check_road "$(ls "$work/road-$step"/*.whl)" "$expected" "$given" "$probe" \
        || { grep "ATen hooks" "$work/road-$step.log" >&2; exit 1; }
}
start=$SECONDS
# Every change of source, each one changing the road, so that a value left
# behind by the build before shows as the wrong road.
# The first build also asks for the probe module, as the test environment's
# install does; no later one does, so none of their wheels may carry it.
build_road aten "nothing (and the probe module)" -- -C cmake.define.QUELVAR_BUILD_TESTING=ON
build_road python "QUELVAR_ATEN_HOOKS=OFF" QUELVAR_ATEN_HOOKS=OFF --
build_road aten "nothing" --
build_road python "a define of off" -- -C cmake.define.QUELVAR_ATEN_HOOKS=off
build_road aten "nothing" --
build_road aten "CMAKE_ARGS=-DQUELVAR_ATEN_HOOKS=ON with QUELVAR_ATEN_HOOKS=OFF" \
    QUELVAR_ATEN_HOOKS=OFF CMAKE_ARGS=-DQUELVAR_ATEN_HOOKS=ON --
build_road python "QUELVAR_ATEN_HOOKS=Off" QUELVAR_ATEN_HOOKS=Off --
# Last the default road, which the test environment's install builds next.
build_road aten "cmake.args=-DQUELVAR_ATEN_HOOKS=AUTO" -- -C cmake.args=-DQUELVAR_ATEN_HOOKS=AUTO
echo "check-wheel: $step builds in one build directory agree with their requirements ($((SECONDS - start)) s)"
