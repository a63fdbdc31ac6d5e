"""The fuzz worker: imports every module of the package, lists its callables and makes
the seeded calls the driver asks for, reporting each before it is made.

Runs only as a child of fuzz_driver.py, inside its sandbox directory.
"""
import fnmatch
import gc
import importlib
import inspect
import json
import os
import pkgutil
import random
import sys
import time
import types
import warnings

from hostile_values import PLAUSIBLE, hostile_pool, plausible_kind

PACKAGE = "quelvar_sdk.fast"


# ---------------------------------------------------------------------------
# The sandbox: an audit hook that refuses what a fuzzed call must never do

# Refused outright: signalling, starting processes and threads.
_REFUSED_EVENTS = {
    "os.kill", "os.killpg", "signal.pthread_kill", "os.system", "os.posix_spawn", "os.spawn", "os.fork",
    "os.forkpty", "os.exec", "subprocess.Popen", "pty.spawn", "os.startfile", "webbrowser.open",
    "_thread.start_new_thread", "_thread.start_joinable_thread",
}
# Events whose listed arguments are paths written to.
_WRITTEN_PATHS = {
    "os.mkdir": (0,), "os.rename": (0, 1), "os.remove": (0,), "os.rmdir": (0,), "os.truncate": (0,),
    "os.chmod": (0,), "os.chown": (0,), "os.link": (1,), "os.symlink": (1,), "os.utime": (0,),
    "shutil.rmtree": (0,), "shutil.copyfile": (1,), "shutil.copytree": (1,), "shutil.move": (0, 1),
    "os.setxattr": (0,), "os.removexattr": (0,), "os.mkfifo": (0,), "os.mknod": (0,), "os.lchmod": (0,),
}
_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND
_LOOPBACK = {"127.0.0.1", "localhost", "::1", "", "0.0.0.0"}


class SandboxRefusal(PermissionError):
    pass


def install_sandbox(root):
    roots = {os.path.abspath(root), os.path.realpath(root)}
    allowed_files = {os.devnull}
    busy = []

    def inside(path):
        if isinstance(path, int):
            return True  # an open descriptor: opened under this hook already
        try:
            text = os.fsdecode(os.fspath(path))
        except TypeError:
            return True  # not a path at all: the call fails on its own
        full = os.path.normpath(os.path.abspath(text))
        return full in allowed_files or any(full == base or full.startswith(base + os.sep) for base in roots)

    def loopback(address):
        if isinstance(address, tuple) and address:
            host = address[0]
            if isinstance(host, bytes):
                host = host.decode("latin-1")
            return isinstance(host, str) and (host in _LOOPBACK or host.startswith("127."))
        if isinstance(address, (str, bytes)):
            return inside(address)  # a unix socket path
        return False

    def hook(event, arguments):
        if busy:
            return
        busy.append(event)
        try:
            if event in _REFUSED_EVENTS or event.startswith(("os.exec", "os.spawn", "os.posix_spawn")):
                raise SandboxRefusal(f"the fuzz sandbox refuses {event}")
            if event == "open":
                path, mode, flags = (tuple(arguments) + (None, None, None))[:3]
                writing = (isinstance(mode, str) and any(c in mode for c in "wax+")) or (
                    isinstance(flags, int) and flags & _WRITE_FLAGS)
                if writing and not inside(path):
                    raise SandboxRefusal(f"the fuzz sandbox refuses to write {path!r}")
            elif event in _WRITTEN_PATHS:
                for position in _WRITTEN_PATHS[event]:
                    if position < len(arguments) and not inside(arguments[position]):
                        raise SandboxRefusal(f"the fuzz sandbox refuses {event} on {arguments[position]!r}")
            elif event in ("socket.connect", "socket.bind", "socket.sendto", "socket.connect_ex"):
                if len(arguments) > 1 and not loopback(arguments[1]):
                    raise SandboxRefusal(f"the fuzz sandbox refuses {event} outside loopback")
            elif event in ("socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyname_ex",
                           "socket.gethostbyaddr", "http.client.connect"):
                host = arguments[0] if arguments else None
                if isinstance(host, bytes):
                    host = host.decode("latin-1")
                if not (host is None or (isinstance(host, str) and (host in _LOOPBACK or host.startswith("127.")))):
                    raise SandboxRefusal(f"the fuzz sandbox refuses {event} for {host!r}")
        finally:
            busy.pop()

    sys.addaudithook(hook)


# ---------------------------------------------------------------------------
# What there is to call


class Target:
    """One callable: a function, a constructor, a method (with its class), a property, a bare instance."""

    def __init__(self, name, kind, function, cls=None, restricted=False):
        self.name = name  # qualified name, for reports and the tables of the driver
        self.kind = kind  # function | constructor | method | static | classmethod | property | bare | native-type | hook
        self.function = function  # what is called (the plain function for methods)
        self.cls = cls
        self.restricted = restricted
        self.parameters = _parameters(function) if kind not in ("bare", "native-type") else []


def _parameters(function):
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return None
    return list(signature.parameters.values())


def _add_stand_ins():
    """Makes the stand-ins importable that the tests and the demo use for what cannot run here."""
    try:
        from quelvar_sdk.testing.engine import add_serving_engine_standin_to_path
    except ImportError:
        return
    add_serving_engine_standin_to_path()


def import_all():
    """Every module found by walking the package, imported; and the ones that failed to import."""
    _add_stand_ins()
    package = importlib.import_module(PACKAGE)
    failed = {}
    names = []

    def on_error(name):
        failed[name] = f"{sys.exc_info()[0].__name__}: {sys.exc_info()[1]}"[:300]

    for info in pkgutil.walk_packages(package.__path__, PACKAGE + ".", onerror=on_error):
        names.append(info.name)
    modules = [package]
    for name in sorted(set(names)):
        try:
            modules.append(importlib.import_module(name))
        except Exception as error:  # reported by the driver, not fuzzed
            failed[name] = f"{type(error).__name__}: {error}"[:300]
    return modules, failed


def native_function_type():
    from quelvar_sdk.fast import inspect as any_native_module

    return type(any_native_module.hash_code_by_ast)


def is_native(value, native_type):
    """True for a native function of any module: the type may be made once per module, under one name."""
    kind = type(value)
    return kind is native_type or (isinstance(kind.__qualname__, str) and kind.__qualname__ == native_type.__qualname__
                                   and repr(kind) == repr(native_type))


def list_targets(modules, restricted):
    targets = []
    for module in modules:
        for attribute, value in sorted(vars(module).items()):
            if attribute.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            name = f"{module.__name__}.{attribute}"
            if isinstance(value, type):
                targets.extend(_class_targets(name, value, restricted))
            elif callable(value):
                targets.append(Target(name, "function", value, restricted=restricted(name)))
    targets.append(Target("native function type", "native-type", native_function_type()))
    return targets


def _class_targets(name, cls, restricted):
    limited = restricted(name)
    targets = [Target(name, "constructor", cls, cls, limited)]
    if not limited:
        targets.append(Target(name + " (bare instance)", "bare", cls, cls))
    for attribute, raw in sorted(cls.__dict__.items()):
        method_name = f"{name}.{attribute}"
        limited_method = limited or restricted(method_name)
        if isinstance(raw, staticmethod):
            targets.append(Target(method_name, "static", raw.__func__, cls, limited_method))
        elif isinstance(raw, classmethod):
            targets.append(Target(method_name, "classmethod", raw.__get__(None, cls), cls, limited_method))
        elif isinstance(raw, property) and raw.fget is not None:
            targets.append(Target(method_name, "property", raw.fget, cls, limited_method))
        elif callable(raw) and not isinstance(raw, type) and (attribute in ("__init__", "__call__", "__len__",
                                                                            "__getitem__", "__iter__", "__repr__")
                                                              or not attribute.startswith("__")):
            targets.append(Target(method_name, "method", raw, cls, limited_method))
    return targets


# ---------------------------------------------------------------------------
# Values


class Values:
    """Draws labelled argument values: plausible by annotation, hostile, or instances of the fuzzed classes."""

    def __init__(self, factories):
        self.hostile = hostile_pool()
        self.modules = [entry for entry in self.hostile if entry[0].startswith("nn.")]
        self.arrays = sorted((entry for entry in self.hostile if entry[0].startswith(("np.float", "torch.float", "np.nan"))),
                             key=lambda entry: entry[0] != "np.float32[128,2]")
        self.factories = factories  # class -> function making a constructed instance

    def instance(self, rng):
        if not self.factories:
            return None
        cls = rng.choice(sorted(self.factories, key=lambda c: f"{c.__module__}.{c.__qualname__}"))
        return (f"inst:{cls.__qualname__}", self.factories[cls])

    def draw(self, rng, parameter=None, plausible_bias=0.5):
        """One (label, value) for `parameter` (an inspect.Parameter or None)."""
        annotation = parameter.annotation if parameter is not None else inspect.Parameter.empty
        kind = None if annotation is inspect.Parameter.empty else plausible_kind(annotation)
        if kind is None and parameter is not None and parameter.default is not inspect.Parameter.empty:
            # An unannotated parameter is known by its default's type.
            kind = plausible_kind(type(parameter.default).__name__)
        name = parameter.name if parameter is not None else ""
        roll = rng.random()
        if roll < plausible_bias:
            if kind == "int" and rng.random() < 0.3:
                # Counts and sizes: the values that overflow a size computed from them.
                label, value = rng.choice(_HUGE_COUNTS)
                return label, value
            if kind is not None:
                label, make = rng.choice(PLAUSIBLE[kind])
                return label, make()
            if "model" in name or "module" in name:
                label, make = rng.choice(self.modules)
                return label, make()
            if name.startswith(("selected", "layers", "exclude")):
                return "['layer1']", ["layer1"]
            if name in ("X", "Y", "Z", "K", "x", "y", "data", "vectors", "embeddings", "features"):
                # Mostly one shape, so that two arrays of one call fit each other and the body runs.
                label, make = self.arrays[0] if rng.random() < 0.6 else rng.choice(self.arrays)
                return label, make()
        if roll < plausible_bias + 0.1:
            found = self.instance(rng)
            if found is not None:
                label, make = found
                try:
                    return label, make()
                except Exception:
                    pass
        label, make = rng.choice(self.hostile)
        return label, make()


_HUGE_COUNTS = [("2**62", 2**62), ("2**63-1", 2**63 - 1), ("2**64", 2**64), ("-1", -1), ("10**100", 10**100)]

_ODD_KEYWORDS = ["", "\ud800", "a b", "self", "__class__", "total", "description", "completed", "fields", "unit",
                 "n_estimators", "random_state", "subsample", "kernel", "x" * 300]


# What makes a constructed instance worth calling methods on, beyond its constructor:
# a forest that has been fitted has trees for its scoring methods to walk.
WARM_UPS = {
    "quelvar_sdk.fast.algorithms.thornel.IsolationForest":
        lambda forest: forest.fit(__import__("numpy").random.default_rng(0).normal(size=(64, 2))),
}


def find_factories(classes, restricted):
    """For each class, a function that constructs an instance with plausible arguments, found by trying."""
    values = Values({})
    factories = {}
    for cls in classes:
        name = f"{cls.__module__}.{cls.__qualname__}"
        if restricted(name):
            continue
        parameters = _parameters(cls.__dict__.get("__init__", cls)) or []
        if parameters and parameters[0].name == "self":
            parameters = parameters[1:]
        required = [p for p in parameters if p.default is inspect.Parameter.empty
                    and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        rng = random.Random(f"factory/{name}")
        for attempt in range(12):
            seed = rng.random()

            def make(cls=cls, seed=seed, required=required, warm_up=WARM_UPS.get(name)):
                local = random.Random(seed)
                instance = cls(*[values.draw(local, p, plausible_bias=0.95)[1] for p in required])
                if warm_up is not None:
                    warm_up(instance)
                return instance

            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    make()
            except Exception:
                continue
            factories[cls] = make
            break
    return factories


# ---------------------------------------------------------------------------
# Cases: one planned call each


class Case:
    def __init__(self, target, mode):
        self.target = target
        self.mode = mode
        self.labels = []
        self.prepare = None  # builds the values and returns the call itself
        self.cleanups = []  # run after the call, whatever happened

    def describe(self):
        return f"{self.target.name} [{self.mode}] " + " ".join(self.labels)


def _split(parameters):
    if parameters is None:
        return [], [], None, None
    positional = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    keyword_only = [p for p in parameters if p.kind == p.KEYWORD_ONLY]
    var_positional = next((p for p in parameters if p.kind == p.VAR_POSITIONAL), None)
    var_keyword = next((p for p in parameters if p.kind == p.VAR_KEYWORD), None)
    return positional, keyword_only, var_positional, var_keyword


def _takes_receiver(target):
    return target.kind in ("method", "property")


def plan(target, rng, values, factories, native_type):
    if target.kind == "native-type":
        return _plan_native_type(target, rng, native_type)
    if target.kind == "bare":
        return _plan_bare(target, rng)
    if target.restricted:
        return _plan_rejected(target, rng, native_type)
    modes = ["values"] * 4 + ["one-odd-value"] * 3 + ["arity"] * 2
    if _takes_receiver(target):
        modes += ["replaced-attribute"] * 3 + ["bare-receiver", "hostile-receiver"]
    if is_native(target.function, native_type):
        modes.append("renamed")
    mode = rng.choice(modes)
    if mode == "arity":
        return _plan_arity(target, rng, values, factories)
    if mode == "renamed":
        return _plan_renamed(target, rng)
    return _plan_values(target, rng, values, factories, mode)


def _receiver(case, rng, values, factories, mode):
    """The `self` of a method call: constructed, bare, or hostile; labels say which."""
    cls = case.target.cls
    if mode == "bare-receiver":
        if rng.random() < 0.5:
            case.labels.append("self=cls.__new__(cls)")
            return cls.__new__(cls)
        case.labels.append("self=object.__new__(cls)")
        return object.__new__(cls)
    if mode == "hostile-receiver" or cls not in factories:
        label, value = values.draw(rng, None, plausible_bias=0.0)
        case.labels.append(f"self={label}")
        return value
    receiver = factories[cls]()
    case.labels.append("self=constructed")
    if mode == "replaced-attribute":
        names = sorted(name for name in getattr(receiver, "__dict__", {}) if isinstance(name, str))
        for _ in range(1 + (rng.random() < 0.3)):
            if not names:
                break
            attribute = rng.choice(names)
            if rng.random() < 0.15:
                label, value = "self", receiver
            else:
                label, value = values.draw(rng, None, plausible_bias=0.1)
            # Put back after the call: a class that hands out one shared instance
            # would otherwise carry the replacement into later calls.
            original = receiver.__dict__[attribute]
            case.cleanups.append(lambda attribute=attribute, original=original: setattr(receiver, attribute, original))
            setattr(receiver, attribute, value)
            case.labels.append(f"self.{attribute}={label}")
    return receiver


def _plan_values(target, rng, values, factories, mode):
    case = Case(target, mode)
    positional, keyword_only, var_positional, var_keyword = _split(target.parameters)
    receiver_needed = _takes_receiver(target)
    if receiver_needed and positional:
        positional = positional[1:]

    def build():
        receiver = _receiver(case, rng, values, factories, mode) if receiver_needed else None
        args, kwargs = [], {}
        if mode == "one-odd-value":
            # Plausible required arguments and defaults everywhere else, but for one
            # argument: the call gets deep into the body before the odd value is met.
            odd = rng.choice(positional + keyword_only) if positional or keyword_only else None
            for parameter in positional + keyword_only:
                required = parameter.default is inspect.Parameter.empty
                if parameter is odd:
                    label, value = values.draw(rng, parameter, plausible_bias=0.3)
                elif required:
                    label, value = values.draw(rng, parameter, plausible_bias=1.0)
                else:
                    continue
                kwargs[parameter.name] = value
                case.labels.append(f"{parameter.name}={label}")
            return receiver, args, kwargs
        by_keyword = False
        for parameter in positional:
            required = parameter.default is inspect.Parameter.empty
            if not required and rng.random() < 0.5:
                by_keyword = True
                continue
            label, value = values.draw(rng, parameter)
            if by_keyword or rng.random() < 0.2:
                kwargs[parameter.name] = value
                case.labels.append(f"{parameter.name}={label}")
                by_keyword = True
            else:
                args.append(value)
                case.labels.append(label)
        for parameter in keyword_only:
            if parameter.default is inspect.Parameter.empty or rng.random() < 0.5:
                label, value = values.draw(rng, parameter)
                kwargs[parameter.name] = value
                case.labels.append(f"{parameter.name}={label}")
        if var_positional is not None and not kwargs:
            for _ in range(rng.randrange(3)):
                label, value = values.draw(rng, None, plausible_bias=0.3)
                args.append(value)
                case.labels.append(label)
        if var_keyword is not None:
            for _ in range(rng.randrange(3)):
                keyword = rng.choice(_ODD_KEYWORDS)
                if keyword in kwargs or any(p.name == keyword for p in positional):
                    continue
                label, value = values.draw(rng, None, plausible_bias=0.3)
                kwargs[keyword] = value
                case.labels.append(f"{keyword!a}={label}")
        return receiver, args, kwargs

    def prepare():
        receiver, args, kwargs = build()
        if receiver_needed:
            return lambda: (target.function(receiver, *args, **kwargs), receiver)
        return lambda: (target.function(*args, **kwargs), None)

    case.prepare = prepare
    return case


def _plan_arity(target, rng, values, factories):
    case = Case(target, "arity")
    positional, keyword_only, var_positional, var_keyword = _split(target.parameters)
    choices = ["missing"]
    if var_positional is None:
        choices.append("too-many")
    if var_keyword is None:
        choices.append("unknown-keyword")
    if positional:
        choices.append("repeated-keyword")
    choice = rng.choice(choices)
    case.labels.append(choice)

    def prepare():
        function = target.function
        if choice == "missing":
            return lambda: (function(), None)
        if choice == "too-many":
            count = len(positional) + 1 + rng.randrange(3)
            args = [values.draw(rng, None, 0.3)[1] for _ in range(count)]
            return lambda: (function(*args), None)
        if choice == "unknown-keyword":
            keyword = rng.choice(["no_such_parameter", "\ud800", "", "a b", "x" * 300])
            case.labels.append(f"{keyword[:20]!a}=...")
            args = [values.draw(rng, p, 0.7)[1] for p in positional if p.default is inspect.Parameter.empty]
            kwargs = {keyword: values.draw(rng, None, 0.0)[1]}
            return lambda: (function(*args, **kwargs), None)
        first = positional[0]
        args = [values.draw(rng, first, 0.7)[1]]
        kwargs = {first.name: values.draw(rng, None, 0.0)[1]}
        return lambda: (function(*args, **kwargs), None)

    case.prepare = prepare
    return case


def _plan_rejected(target, rng, native_type):
    """A call the binding rejects before the body runs: the only calls made to entry points with side effects."""
    case = Case(target, "rejected")
    positional, keyword_only, var_positional, var_keyword = _split(target.parameters)
    if target.kind == "method" and positional:
        positional = positional[1:]
    # Only arity: an annotation alone does not tell whether the binding tests the
    # argument's type (an annotation may be documentation only), so a wrongly typed
    # value could reach the body.
    choices = []
    if target.parameters is not None:
        if var_positional is None:
            choices.append("too-many")
        if var_keyword is None:
            choices.append("unknown-keyword")
        if any(p.default is inspect.Parameter.empty for p in positional + keyword_only):
            choices.append("missing")
    if not choices:
        case.labels.append("nothing the binding surely rejects: not called")
        case.prepare = lambda: (lambda: (None, None))
        return case
    choice = rng.choice(choices)
    case.labels.append(choice)
    receiver = [object()] if target.kind == "method" else []

    def rejected():
        if choice == "too-many":
            return target.function(*receiver, *([None] * (len(positional) + 1))), None
        if choice == "unknown-keyword":
            return target.function(*receiver, no_such_parameter_of_any_entry_point=None), None
        return target.function(*receiver), None

    case.prepare = lambda: rejected
    return case


def _plan_renamed(target, rng):
    case = Case(target, "renamed")
    name = rng.choice(["\ud800", "\x00", "x" * 5000, "", "a\udcffb"])
    case.labels.append(f"__name__={name[:8]!a}")

    def renamed():
        function = target.function
        saved = function.__name__, function.__qualname__
        try:
            function.__name__ = name
            function.__qualname__ = name
            return function(*([None] * 40), **{"\ud800": 1}), None
        finally:
            function.__name__, function.__qualname__ = saved

    case.prepare = lambda: renamed
    return case


_BARE_OPERATIONS = {
    "repr": repr, "str": str, "bool": bool, "len": len, "iter": lambda o: list(iter(o)), "hash": hash,
    "dir": dir, "eq": lambda o: o == o, "vars": vars, "signature": inspect.signature,
    "copy": lambda o: __import__("copy").copy(o), "getattr-dict": lambda o: dict(o.__dict__),
}


def _plan_bare(target, rng):
    case = Case(target, "bare")
    operation = rng.choice(sorted(_BARE_OPERATIONS))
    maker = rng.choice(["cls.__new__(cls)", "object.__new__(cls)"])
    case.labels += [maker, operation]

    def bare():
        cls = target.cls
        instance = cls.__new__(cls) if maker == "cls.__new__(cls)" else object.__new__(cls)
        return _BARE_OPERATIONS[operation](instance), None

    case.prepare = lambda: bare
    return case


_NATIVE_TYPE_OPERATIONS = {
    "repr": repr, "signature-attribute": lambda o: o.__signature__, "defaults": lambda o: o.__defaults__,
    "kwdefaults": lambda o: o.__kwdefaults__, "inspect.signature": inspect.signature, "call": lambda o: o(),
    "name": lambda o: o.__name__, "get": lambda o: o.__get__(object()), "annotations": lambda o: o.__annotations__,
}


def _plan_native_type(target, rng, native_type):
    case = Case(target, "bare")
    operation = rng.choice(sorted(_NATIVE_TYPE_OPERATIONS))
    case.labels.append(operation)

    def bare():
        instance = native_type.__new__(native_type)
        return _NATIVE_TYPE_OPERATIONS[operation](instance), None

    case.prepare = lambda: bare
    return case


# ---------------------------------------------------------------------------
# Hooks that calls install


def harvest(found, seen, native_type, restricted, *objects):
    """Adds native functions reachable from `objects` (one level, and module hooks) to `found`."""
    import torch

    def consider(value):
        function = value.__func__ if isinstance(value, types.MethodType) else value
        if is_native(function, native_type) and id(function) not in seen and len(found) < 40:
            seen.add(id(function))
            if restricted(f"{function.__module__}.{function.__qualname__}"):
                return
            found.append(Target(f"hook {getattr(function, '__qualname__', '?')!a}", "hook", value))

    pending = []
    for value in objects:
        pending.append(value)
        if isinstance(value, (list, tuple)):
            pending.extend(value[:20])
        elif isinstance(value, dict):
            pending.extend(list(value.values())[:20])
        elif hasattr(value, "__dict__") and not isinstance(value, type):
            try:
                pending.extend(list(vars(value).values())[:40])
            except TypeError:
                pass
    for value in pending:
        consider(value)
        if isinstance(value, torch.nn.Module):
            for count, module in enumerate(value.modules()):
                if count > 50:
                    break
                for hooks in (module._forward_hooks, module._forward_pre_hooks, module._backward_hooks,
                              getattr(module, "_backward_pre_hooks", {})):
                    for hook in list(hooks.values()):
                        consider(hook)


# ---------------------------------------------------------------------------
# Probes: calls that fail the way a broken module would, to show the driver sees each


def _probe_crash():
    import ctypes

    return ctypes.string_at(0)


def _probe_system_error():
    try:
        raise SystemError("error return without exception set")
    except SystemError as error:
        raise ValueError("wrapped") from error


def _probe_hang():
    time.sleep(3600)


def _probe_fine():
    return 1


def _probe_signal():
    # Signal 0 only asks whether the process exists: harmless even if the sandbox let it through.
    os.kill(os.getppid(), 0)


def _probe_thread():
    import threading

    threading.Thread(target=_probe_fine).start()


def probe_targets():
    return [Target(f"probe.{function.__name__}", "function", function)
            for function in (_probe_crash, _probe_system_error, _probe_hang, _probe_fine, _probe_signal,
                             _probe_thread)]


# ---------------------------------------------------------------------------
# The loop


def _system_error_in(error):
    seen = 0
    while error is not None and seen < 20:
        if isinstance(error, SystemError):
            return error
        error = error.__cause__ or error.__context__
        seen += 1
    return None


def _text(error):
    try:
        return f"{type(error).__name__}: {str(error)[:300]!a}"
    except BaseException:
        return type(error).__name__


def run(options, known_elsewhere, restricted):
    report = os.fdopen(options.report_fd, "w", encoding="utf-8", buffering=1)

    def send(**message):
        report.write(json.dumps(message) + "\n")
        report.flush()

    began = time.monotonic()
    warnings.simplefilter("ignore")
    sys.argv = [sys.argv[0]]
    if options.probe:
        modules, failed, targets = [], {}, probe_targets()
    else:
        modules, failed = import_all()
        targets = list_targets(modules, restricted)
        if options.only:
            targets = [t for t in targets if fnmatch.fnmatchcase(t.name, options.only)] or targets
    native_type = native_function_type()
    classes = [t.cls for t in targets if t.kind == "constructor"]
    install_sandbox(os.getcwd())
    factories = find_factories(classes, restricted)
    values = Values(factories)
    hooks, seen = [], set()
    send(event="ready", modules=[m.__name__ for m in modules], targets=[t.name for t in targets], failed_imports=failed,
         constructed=sorted(f"{c.__module__}.{c.__qualname__}" for c in factories),
         setup_seconds=round(time.monotonic() - began, 1))

    # Calls below `first_pass` reach every target once; they are made even past the
    # deadline (within the grace period), so a slow machine still covers everything.
    first_pass = -(-len(targets) * 10 // 9) + 1
    index = options.start

    def time_left():
        now = time.time()
        return now < options.deadline or (index < first_pass and now < options.deadline + options.grace)

    while (options.stop is None or index < options.stop) and time_left():
        rng = random.Random(f"{options.seed}/{index}")
        # Every tenth call goes to a hook that an earlier call installed, when there is
        # one; the other calls walk the targets in turn, so each is reached.
        if hooks and index % 10 == 9:
            target = hooks[rng.randrange(len(hooks))]
        else:
            target = targets[(index - index // 10) % len(targets)]
        case = plan(target, rng, values, factories, native_type)
        if options.probe:
            case.mode, case.labels = "probe", []
            case.prepare = lambda target=target: lambda: (target.function(), None)
        send(event="begin", index=index, target=target.name, case=f"{target.name} [{case.mode}] (building its values)")
        outcome, finding, result, receiver = "ok", None, None, None
        call = None
        try:
            call = case.prepare()
        except BaseException as error:
            outcome = "preparation:" + type(error).__name__
            system_error = _system_error_in(error)
            if system_error is not None:
                finding = _text(system_error)
            del error
        description = case.describe()
        cause = known_elsewhere(target.name, description) if call is not None else None
        if cause is not None:
            send(event="known", index=index, case=description, cause=cause)
            call = None
            outcome = "known"
        else:
            send(event="detail", index=index, case=description)
        if call is not None:
            try:
                result, receiver = call()
            except BaseException as error:
                outcome = type(error).__name__
                system_error = _system_error_in(error)
                if system_error is not None:
                    finding = _text(system_error)
                del error
        call = None
        for cleanup in reversed(case.cleanups):
            try:
                cleanup()
            except Exception:
                pass
        send(event="end", index=index, outcome=outcome, finding=finding)
        if outcome == "ok" and len(hooks) < 40:
            try:
                harvest(hooks, seen, native_type, restricted, result, receiver)
            except Exception:
                pass
        result = receiver = None
        index += options.step
        if index % 25 < options.step:
            gc.collect()
    send(event="finished", next=index, hooks=[target.name for target in hooks])
    return 0
