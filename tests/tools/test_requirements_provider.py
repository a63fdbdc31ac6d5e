"""The wheel's torch requirement follows the same QUELVAR_ATEN_HOOKS switch as CMakeLists.txt.

The metadata is asked of the build backend as a front end asks for it, from the
checkout, with the options a user passes through `-C`. Whether the wheel's
modules link what the requirement says, across builds in one build folder, is
checked by tools/check-wheel.sh, which builds the wheels.
"""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest
from scikit_build_core import build

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
RANGE = "torch>=2.6"


@pytest.fixture
def torch_pin():
    spec = importlib.util.find_spec("torch")
    if spec is None or not (pathlib.Path(spec.origin).parent / "include" / "ATen" / "core" / "Tensor.h").exists():
        pytest.skip("no torch with ATen headers to build the hooks against")
    import torch

    return f"torch=={torch.__version__}"


def torch_requirement(tmp_path, monkeypatch, config_settings, environment):
    monkeypatch.chdir(CHECKOUT)
    monkeypatch.delenv("QUELVAR_ATEN_HOOKS", raising=False)
    monkeypatch.delenv("CMAKE_ARGS", raising=False)
    monkeypatch.delenv("SKBUILD_CMAKE_DEFINE", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    name = build.prepare_metadata_for_build_wheel(str(tmp_path), config_settings)
    metadata = (tmp_path / name / "METADATA").read_text()
    torch = [line.split(": ", 1)[1] for line in metadata.splitlines()
             if line.startswith("Requires-Dist: torch") and not line.startswith("Requires-Dist: torchvision")]
    assert len(torch) == 1, metadata
    return torch[0]


@pytest.mark.parametrize("config_settings, environment", [
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "OFF"}, {}),
    ({"cmake.args": "-DQUELVAR_ATEN_HOOKS=OFF"}, {}),
    ({}, {"CMAKE_ARGS": "-DQUELVAR_ATEN_HOOKS:STRING=OFF"}),
    # CMake also takes the name and value as the word after a lone -D.
    ({}, {"CMAKE_ARGS": "-D QUELVAR_ATEN_HOOKS=OFF"}),
    ({}, {"SKBUILD_CMAKE_DEFINE": "QUELVAR_ATEN_HOOKS=OFF"}),
    ({}, {"QUELVAR_ATEN_HOOKS": "OFF"}),
    # CMakeLists.txt upper-cases the value before comparing it.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "off"}, {}),
    ({}, {"QUELVAR_ATEN_HOOKS": "Off"}),
    # A define decides over the environment variable, as in CMakeLists.txt.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "OFF"}, {"QUELVAR_ATEN_HOOKS": "ON"}),
    # The last define on CMake's command line wins.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "AUTO", "cmake.args": "-DQUELVAR_ATEN_HOOKS=OFF"}, {}),
], ids=["define", "cmake-args", "CMAKE_ARGS", "CMAKE_ARGS-two-words", "SKBUILD_CMAKE_DEFINE", "environment",
        "define-lower-case", "environment-mixed-case", "define-over-environment", "last-define"])
def test_hooks_off_keeps_the_torch_range(tmp_path, monkeypatch, config_settings, environment):
    assert torch_requirement(tmp_path, monkeypatch, config_settings, environment) == RANGE


@pytest.mark.parametrize("config_settings, environment", [
    ({}, {}),
    # An empty variable is no setting, as in CMakeLists.txt.
    ({}, {"QUELVAR_ATEN_HOOKS": ""}),
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "AUTO"}, {"QUELVAR_ATEN_HOOKS": "OFF"}),
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "on"}, {}),
], ids=["default", "empty-environment", "define-over-environment", "on"])
def test_hooks_built_pin_the_torch_release(tmp_path, monkeypatch, torch_pin, config_settings, environment):
    assert torch_requirement(tmp_path, monkeypatch, config_settings, environment) == torch_pin


# The configure that checks the switch stops before anything is built, so one
# folder serves every case.
@pytest.fixture(scope="module")
def cmake_configure(tmp_path_factory):
    tools = pathlib.Path(sys.executable).parent
    if not (tools / "cmake").exists() or not (tools / "ninja").exists() or importlib.util.find_spec("pybind11") is None:
        pytest.skip("the pinned CMake, Ninja and pybind11 are not installed beside this interpreter")
    import pybind11

    folder = tmp_path_factory.mktemp("cmake-switch")

    def configure(arguments, environment):
        env = {name: value for name, value in os.environ.items() if name not in ("QUELVAR_ATEN_HOOKS", "CMAKE_ARGS")}
        env.update(environment, PATH=f"{tools}{os.pathsep}{env.get('PATH', '')}")
        completed = subprocess.run(
            [tools / "cmake", "-S", CHECKOUT, "-B", folder, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
             f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", *arguments],
            capture_output=True, text=True, env=env)
        return completed, (folder / "CMakeCache.txt").read_text()

    return configure


# Neither side guesses at another spelling: CMake's configure and the metadata
# both stop with the same words, so no wheel is made whose requirement and
# libraries could disagree. The ligature is upper-cased to "OFF" by Python's
# str.upper but left alone by CMake.
@pytest.mark.parametrize("config_settings, environment, arguments, message", [
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "0"}, {}, ["-DQUELVAR_ATEN_HOOKS=0"],
     'QUELVAR_ATEN_HOOKS is "0" (from a CMake define); it takes AUTO, ON or OFF'),
    ({"cmake.define.QUELVAR_ATEN_HOOKS": ""}, {}, ["-DQUELVAR_ATEN_HOOKS="],
     'QUELVAR_ATEN_HOOKS is "" (from a CMake define); it takes AUTO, ON or OFF'),
    ({}, {"QUELVAR_ATEN_HOOKS": "FALSE"}, [],
     'QUELVAR_ATEN_HOOKS is "FALSE" (from the environment); it takes AUTO, ON or OFF'),
    ({}, {"QUELVAR_ATEN_HOOKS": "o\ufb00"}, [],
     'QUELVAR_ATEN_HOOKS is "o\ufb00" (from the environment); it takes AUTO, ON or OFF'),
], ids=["zero", "empty-define", "false", "ligature"])
def test_other_spellings_stop_the_build_on_both_sides(tmp_path, monkeypatch, cmake_configure, config_settings,
                                                      environment, arguments, message):
    with pytest.raises(ValueError) as raised:
        torch_requirement(tmp_path, monkeypatch, config_settings, environment)
    assert str(raised.value) == message

    completed, cache = cmake_configure(arguments, environment)
    assert completed.returncode != 0
    assert "CMake Error at CMakeLists.txt" in completed.stderr
    assert message in " ".join(completed.stderr.split())
    # The refused define is not left behind for the next configure.
    assert "QUELVAR_ATEN_HOOKS" not in cache
