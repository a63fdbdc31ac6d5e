"""The wheel's torch requirement follows the same QUELVAR_ATEN_HOOKS switch as CMakeLists.txt.

The metadata is asked of the build backend as a front end asks for it, from the
checkout, with the options a user passes through `-C`.
"""
import importlib.util
import pathlib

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
    ({}, {"SKBUILD_CMAKE_DEFINE": "QUELVAR_ATEN_HOOKS=OFF"}),
    ({}, {"QUELVAR_ATEN_HOOKS": "OFF"}),
    # A define decides over the environment variable, as in CMakeLists.txt.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "OFF"}, {"QUELVAR_ATEN_HOOKS": "ON"}),
    # The last define on CMake's command line wins.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "AUTO", "cmake.args": "-DQUELVAR_ATEN_HOOKS=OFF"}, {}),
], ids=["define", "cmake-args", "CMAKE_ARGS", "SKBUILD_CMAKE_DEFINE", "environment", "define-over-environment",
        "last-define"])
def test_hooks_off_keeps_the_torch_range(tmp_path, monkeypatch, config_settings, environment):
    assert torch_requirement(tmp_path, monkeypatch, config_settings, environment) == RANGE


@pytest.mark.parametrize("config_settings, environment", [
    ({}, {}),
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "AUTO"}, {"QUELVAR_ATEN_HOOKS": "OFF"}),
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "ON"}, {}),
    # CMakeLists.txt compares the text exactly: "off" does not turn the hooks off.
    ({"cmake.define.QUELVAR_ATEN_HOOKS": "off"}, {}),
], ids=["default", "define-over-environment", "on", "lower-case"])
def test_hooks_built_pin_the_torch_release(tmp_path, monkeypatch, torch_pin, config_settings, environment):
    assert torch_requirement(tmp_path, monkeypatch, config_settings, environment) == torch_pin
