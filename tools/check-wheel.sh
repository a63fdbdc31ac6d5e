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
#      must be absent, and the run paths of the modules must be relative.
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
