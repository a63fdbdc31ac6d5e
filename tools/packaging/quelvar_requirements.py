"""The package's requirements, with the torch requirement the build makes.

A wheel whose hooks were compiled against the tensor library's C++ headers
links that torch release's libraries, so it requires exactly that release; a
wheel built without them keeps the compatible range. The decision is the one
CMakeLists.txt makes: QUELVAR_ATEN_HOOKS (OFF, ON or AUTO, the default) and,
for AUTO, whether the building interpreter imports a torch with ATen headers.
The switch is read where CMake reads it: a define given to the build
(`-C cmake.define.QUELVAR_ATEN_HOOKS=OFF`, a `-D` in `cmake.args` or in
CMAKE_ARGS, the last one winning as on CMake's command line) and, only without
one, the environment variable of that name.
"""
from __future__ import annotations

import importlib.util
import os
import pathlib
import shlex
import sys


SWITCH = "QUELVAR_ATEN_HOOKS"


def build_settings():
    """scikit-build-core's settings of the build asking for the metadata, or None.

    A provider is handed only its own table, not the build's options, so they
    are taken from the backend's frame that computes the metadata: it holds the
    settings merged from pyproject.toml, the `-C` options and the SKBUILD_*
    variables.
    """
    frame = sys._getframe(1)
    while frame is not None:
        settings = frame.f_locals.get("settings")
        if type(settings).__name__ == "ScikitBuildSettings":
            return settings
        frame = frame.f_back
    return None


def defined_switch(settings) -> str | None:
    """The switch's value among the build's CMake defines, or None if none defines it."""
    if settings is None:
        return None
    value = settings.cmake.define.get(SWITCH)
    # scikit-build-core puts cmake.args, then CMAKE_ARGS, after its defines.
    for argument in [*settings.cmake.args, *shlex.split(os.environ.get("CMAKE_ARGS", ""))]:
        name, equals, given = argument.removeprefix("-D").partition("=")
        if argument.startswith("-D") and equals and name.split(":")[0] == SWITCH:
            value = given
    return None if value is None else str(value)


def built_torch_version(settings=None) -> str | None:
    """The release the ATen hooks will be compiled against, or None without them."""
    switch = defined_switch(settings)
    if switch is None:
        switch = os.environ.get(SWITCH, "AUTO")
    # CMakeLists.txt compares the text exactly: only "OFF" turns the hooks off.
    if switch == "OFF":
        return None
    spec = importlib.util.find_spec("torch")
    if spec is None or spec.origin is None:
        return None
    torch_dir = pathlib.Path(spec.origin).parent
    if not (torch_dir / "include" / "ATen" / "core" / "Tensor.h").exists():
        return None
    version_file = torch_dir / "version.py"
    namespace: dict = {}
    exec(compile(version_file.read_text(), str(version_file), "exec"), namespace)
    return namespace["__version__"]


def dynamic_metadata(field, settings, project=None):
    if field != "dependencies":
        raise RuntimeError("quelvar_requirements provides only the dependencies")
    requirements = list(settings["requires"])
    version = built_torch_version(build_settings())
    if version is None:
        return requirements
    return [f"torch=={version}" if requirement.replace(" ", "").startswith("torch>") else requirement
            for requirement in requirements]
