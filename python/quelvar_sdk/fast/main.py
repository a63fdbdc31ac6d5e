"""Runs an extension module of quelvar_sdk.fast as the main program.

    python -m quelvar_sdk.fast.main quelvar_sdk.fast.train.layer_scorer.vorlane

The interpreter cannot run an extension module with `-m`: it needs a code
object, and it finds a module's init function by the module's own name. The
modules use multi-phase initialisation, so a fresh module object can be created
from the module's spec and initialised under another name: here "__main__",
registered as `sys.modules["__main__"]`, exactly as `-m` does for Python code.
An already imported copy of the module is never reused, and the module is never
imported under its own name along the way.
"""
import importlib.machinery
import importlib.util
import sys


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 1:
        print("usage: python -m quelvar_sdk.fast.main <dotted module name> [args...]", file=sys.stderr)
        return 2
    name = argv[0]
    spec = importlib.util.find_spec(name)
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        print(f"{name} cannot run as the main program", file=sys.stderr)
        return 2
    module = importlib.util.module_from_spec(spec)
    main_spec = importlib.machinery.ModuleSpec("__main__", spec.loader, origin=spec.origin)
    main_spec.has_location = True
    module.__spec__ = main_spec
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    sys.argv = [spec.origin] + list(argv[1:])
    spec.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    sys.exit(main())
