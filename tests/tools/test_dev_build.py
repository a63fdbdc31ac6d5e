"""tools/dev-build.sh as a developer runs it: from a folder of their own, with paths relative to it.

One build folder serves two runs: the first builds a module source from
outside the package, the second, after that source has gone, names no extra
and builds the probe module only (a small target, so the second run stays
short).
"""
import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]

# dev-build.sh builds in the project environment with QUELVAR_BUILD_TESTING=ON;
# a run against an installed wheel (make check-latest) has no probe and may have
# no project environment to build in.
pytest.importorskip("quelvar_sdk.fast._binding_probe", exc_type=ModuleNotFoundError,
                    reason="no development build (QUELVAR_BUILD_TESTING=OFF): dev-build.sh builds as one does")

EXTRA = "dev_build_extra"
SOURCE = f"""#include "qv/binding.hpp"
QV_MODULE({EXTRA}) {{
    m.doc("An extra module.\\n\\nHolds one value.");
    m.bind("answer", pybind11::int_(42));
}}
"""
# The switch comes from the environment, so each run's line is known whatever
# torch the project environment has.
ROAD_LINE = "-- ATen hooks: off (QUELVAR_ATEN_HOOKS=OFF from the environment); the hooks use their Python road"


def dev_build(caller, *arguments):
    return subprocess.run(["bash", str(CHECKOUT / "tools" / "dev-build.sh"), *arguments], cwd=caller,
                          env=dict(os.environ, QUELVAR_ATEN_HOOKS="OFF"), capture_output=True, text=True)


def status_lines(result):
    """The configure's progress lines the run printed (CMake starts them with "-- "; Ninja's start with "[")."""
    return [line for line in result.stdout.splitlines() if line.startswith("-- ")]


def extras_in(site):
    return sorted(path.name for path in site.glob(f"{EXTRA}*"))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    caller = tmp_path_factory.mktemp("caller")
    source = caller / "sources" / f"{EXTRA}.cpp"
    source.parent.mkdir()
    source.write_text(SOURCE, encoding="utf-8")
    site = caller / "build" / "mine" / "site"

    first = dev_build(caller, "build/mine", f"{EXTRA}=sources/{EXTRA}.cpp")
    # Loaded now: the second run replaces the site. A loaded module stays in use
    # after its file goes.
    spec = importlib.machinery.PathFinder.find_spec(EXTRA, [str(site)])
    extra = None
    if spec is not None:
        extra = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(extra)

    source.unlink()
    second = dev_build(caller, "build/mine", "quelvar_sdk.fast._binding_probe")
    return {"first": first, "second": second, "extra": extra, "site": site}


def test_relative_paths_are_taken_from_where_the_command_runs(runs):
    first = runs["first"]
    assert first.returncode == 0, first.stdout[-4000:] + first.stderr[-4000:]
    extra = runs["extra"]
    assert extra is not None, f"{EXTRA} was not built into {runs['site']}"
    assert pathlib.Path(extra.__file__).parent == runs["site"]
    assert extra.answer == 42


def test_a_run_naming_no_extra_builds_none_and_its_site_holds_none(runs):
    second = runs["second"]
    assert second.returncode == 0, second.stdout[-4000:] + second.stderr[-4000:]
    assert extras_in(runs["site"]) == []
    assert list((runs["site"] / "quelvar_sdk" / "fast").glob("_binding_probe.*.so"))


@pytest.mark.parametrize("run", ["first", "second"])
def test_the_configure_says_which_road_the_hooks_took_and_nothing_else(runs, run):
    assert status_lines(runs[run]) == [ROAD_LINE]


def test_a_configure_that_fails_fails_the_run_and_says_why(tmp_path):
    result = dev_build(tmp_path, "build", f"{EXTRA}=missing.cpp")
    assert result.returncode != 0
    assert "Cannot find source file" in result.stderr
    assert str(tmp_path / "missing.cpp") in result.stderr
    assert not (tmp_path / "build" / "site").exists()
