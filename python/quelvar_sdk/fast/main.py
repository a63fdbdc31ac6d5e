"""Runs an extension module of quelvar_sdk.fast as the main program.

    python -m quelvar_sdk.fast.main quelvar_sdk.fast.train.layer_scorer.vorlane

The interpreter cannot run an extension module with `-m`: it needs a code
object, and it finds a module's init function by the module's own name. The
modules use multi-phase initialisation, so a fresh module object can be created
from the module's spec and initialised under another name: here "__main__",
registered as `sys.modules["__main__"]`, exactly as `-m` does for Python code.

Every launch runs the module body afresh into a new module. An already imported
copy is never reused or changed, and the module is never imported under its own
name along the way. The binding library keeps each module object it initialises
in a cache keyed by the module spec's name and hands the cached object back when a spec
of that name is created or run again; each launch therefore creates and runs its
module under a spec name of its own, and gives the module the "__main__" spec
once the body has run.
"""
import importlib.machinery
import importlib.util
import itertools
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
    main_spec = importlib.machinery.ModuleSpec("__main__", spec.loader, origin=spec.origin)
    main_spec.has_location = True
    launch_spec = importlib.machinery.ModuleSpec(_launch_name(name), spec.loader, origin=spec.origin)
    launch_spec.has_location = True
    module = importlib.util.module_from_spec(launch_spec)
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    sys.argv = [spec.origin] + list(argv[1:])
    spec.loader.exec_module(module)
    module.__spec__ = main_spec
    return 0


_launches = itertools.count(1)


def _launch_name(name: str) -> str:
    """A spec name no import ever uses, different for every launch in this process.

    Its last part stays the module's own: the interpreter finds the init
    function of an extension by that part.
    """
    return f"__main__.launch{next(_launches)}.{name.rpartition('.')[2]}"


if __name__ == "__main__":
    sys.exit(main())
