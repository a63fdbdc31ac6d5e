"""The package's requirements, with the torch requirement the build makes.

A wheel whose hooks were compiled against the tensor library's C++ headers
links that torch release's libraries, so it requires exactly that release; a
wheel built without them keeps the compatible range. The decision is the one
CMakeLists.txt makes: QUELVAR_ATEN_HOOKS (OFF, ON or AUTO, the default) and,
for AUTO, whether the building interpreter imports a torch with ATen headers.
"""
from __future__ import annotations

import importlib.util
import os
import pathlib


def built_torch_version() -> str | None:
    """The release the ATen hooks will be compiled against, or None without them."""
    if os.environ.get("QUELVAR_ATEN_HOOKS", "AUTO").upper() == "OFF":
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
    version = built_torch_version()
    if version is None:
        return requirements
    return [f"torch=={version}" if requirement.replace(" ", "").startswith("torch>") else requirement
            for requirement in requirements]
