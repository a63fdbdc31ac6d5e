"""Runs an extension module of quelvar_sdk.fast as the main program.

    python -m quelvar_sdk.fast.main quelvar_sdk.fast.train.layer_scorer.vorlane

The interpreter cannot run an extension module with `-m`, so each module that
has a main-program behaviour offers `__run_as_main__`, which executes the
module's whole body afresh into the namespace it is given.
"""
import importlib
import sys
import types


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 1:
        print("usage: python -m quelvar_sdk.fast.main <dotted module name> [args...]", file=sys.stderr)
        return 2
    name = argv[0]
    module = importlib.import_module(name)
    entry = getattr(module, "__run_as_main__", None)
    if entry is None:
        print(f"{name} cannot run as the main program", file=sys.stderr)
        return 2
    main_module = types.ModuleType("__main__")
    main_module.__file__ = module.__file__
    main_module.__builtins__ = __builtins__
    sys.modules["__main__"] = main_module
    sys.argv = [module.__file__] + list(argv[1:])
    entry(main_module.__dict__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
