"""The package's requirements, with the torch requirement the build makes.

A wheel whose hooks were compiled against the tensor library's C++ headers
links that torch release's libraries, so it requires exactly that release; a
wheel built without them keeps the compatible range. The decision is the one
CMakeLists.txt makes, from the same sources and with the same spellings:

- the switch QUELVAR_ATEN_HOOKS is a define given to this build
  (`-C cmake.define.QUELVAR_ATEN_HOOKS=OFF`, a `-D` in `cmake.args` or in
  CMAKE_ARGS, the last one winning as on CMake's command line), else the
  environment variable of that name when it is not empty, else AUTO; never
  what an earlier build left in the build folder, which CMake drops;
- its value is AUTO, ON or OFF in any case, and anything else fails the build;
- unless it is OFF, the road is built when the building interpreter finds a
  torch with ATen headers. CMakeLists.txt runs this file as a script to find
  that torch, so both ask the question the same way.
"""
from __future__ import annotations

import importlib.util
import os
import pathlib
import shlex
import sys


SWITCH = "QUELVAR_ATEN_HOOKS"
VALUES = ("AUTO", "ON", "OFF")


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
    arguments = [*settings.cmake.args, *shlex.split(os.environ.get("CMAKE_ARGS", ""))]
    for index, argument in enumerate(arguments):
        if argument == "-D" and index + 1 < len(arguments):
            definition = arguments[index + 1]  # CMake takes `-D NAME=VALUE` as well
        elif argument.startswith("-D"):
            definition = argument[2:]
        else:
            continue
        name, equals, given = definition.partition("=")
        if equals and name.split(":")[0] == SWITCH:
            value = given
    return None if value is None else str(value)


def switch(settings=None) -> str:
    """The switch this build was given, as AUTO, ON or OFF.

    CMake upper-cases ASCII letters only, so no other text can come out as one
    of the three words here either.
    """
    given, source = defined_switch(settings), "a CMake define"
    if given is None:
        given, source = os.environ.get(SWITCH, ""), "the environment"
        if given == "":
            return "AUTO"
    value = given.upper() if given.isascii() else given
    if value not in VALUES:
        raise ValueError(f'{SWITCH} is "{given}" (from {source}); it takes AUTO, ON or OFF')
    return value


def aten_torch() -> tuple[str, str] | None:
    """The torch the hooks' ATen road is built against here: its directory and release, or None."""
    spec = importlib.util.find_spec("torch")
    if spec is None or spec.origin is None:
        return None
    torch_dir = pathlib.Path(spec.origin).parent
    if not (torch_dir / "include" / "ATen" / "core" / "Tensor.h").exists():
        return None
    version_file = torch_dir / "version.py"
    namespace: dict = {}
    exec(compile(version_file.read_text(), str(version_file), "exec"), namespace)
    return str(torch_dir), namespace["__version__"]


def built_torch_version(settings=None) -> str | None:
    """The release the ATen hooks will be compiled against, or None without them."""
    if switch(settings) == "OFF":
        return None
    found = aten_torch()
    return None if found is None else found[1]


def dynamic_metadata(field, settings, project=None):
    if field != "dependencies":
        raise RuntimeError("quelvar_requirements provides only the dependencies")
    requirements = list(settings["requires"])
    version = built_torch_version(build_settings())
    if version is None:
        return requirements
    return [f"torch=={version}" if requirement.replace(" ", "").startswith("torch>") else requirement
            for requirement in requirements]


if __name__ == "__main__":
    # CMakeLists.txt's question: which torch to build the road against, as two
    # lines (directory, release), or nothing.
    found = aten_torch()
    if found is not None:
        print("\n".join(found))
