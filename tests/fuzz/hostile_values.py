"""Values a careless or hostile caller may hand a native function.

Every value is made fresh by a factory, so a call that changes or breaks a value
never leaks into the next call. Each factory carries a short label that names the
value in a report.
"""
import gc
import math
import sys
import types

import numpy as np


# ---------------------------------------------------------------------------
# Objects whose protocol methods fail, lie or change what holds them


class Raises:
    """Every protocol method raises an ordinary error."""

    def _fail(self, *args, **kwargs):
        raise ValueError("hostile value refuses")

    __len__ = __iter__ = __index__ = __int__ = __float__ = __bool__ = __hash__ = _fail
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _fail
    __str__ = __repr__ = __format__ = __getitem__ = __contains__ = __call__ = _fail

    def __getattr__(self, name):
        raise ValueError(f"hostile value refuses attribute {name!r}")


class Lies:
    """Protocol methods that return values of the wrong kind or absurd sizes."""

    def __len__(self):
        return sys.maxsize

    def __index__(self):
        return 2**62

    def __int__(self):
        return -(2**63)

    def __float__(self):
        return math.nan

    def __bool__(self):
        return True

    def __hash__(self):
        return -1

    def __eq__(self, other):
        return "not a bool"

    def __lt__(self, other):
        return None

    __le__ = __gt__ = __ge__ = __lt__

    def __iter__(self):
        return iter([self, None, 2**62])

    def __getitem__(self, key):
        return self

    def __str__(self):
        return "\ud800"

    def __repr__(self):
        return "Lies(\x00)"


class IterRaisesMidway:
    """Yields two items, then fails."""

    def __iter__(self):
        yield 1
        yield "a"
        raise RuntimeError("iteration broke")

    def __len__(self):
        return 5


class Chameleon:
    """Whatever is asked of it, it answers with itself: a module whose children, a
    node whose branches, a display whose progress are all the object itself."""

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __iter__(self):
        return iter([("self", self)])

    def __getitem__(self, key):
        return self

    def __len__(self):
        return 1

    def __index__(self):
        return 1

    def __float__(self):
        return 1.0


class Clearer:
    """An item that empties the container holding it whenever it is looked at."""

    def __init__(self, owner):
        self.owner = owner

    def _clear(self):
        owner = self.__dict__.get("owner")
        if owner is not None:
            self.__dict__["owner"] = None
            owner.clear()
            gc.collect()
            # Fresh allocations reuse the freed memory, so a stale pointer reads junk.
            [object() for _ in range(64)]

    def __eq__(self, other):
        self._clear()
        return False

    def __hash__(self):
        self._clear()
        return 7

    def __index__(self):
        self._clear()
        return 0

    def __float__(self):
        self._clear()
        return 0.0

    def __bool__(self):
        self._clear()
        return True

    def __str__(self):
        self._clear()
        return "cleared"

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        self._clear()
        return None


def clearing_list():
    owner = []
    owner.extend([1, Clearer(owner), "a", Clearer(owner), 2.0, Clearer(owner)])
    return owner


def clearing_dict():
    owner = {}
    owner["a"] = Clearer(owner)
    owner[Clearer(owner)] = 1
    owner["b"] = [Clearer(owner)]
    return owner


def clearing_namespace():
    """An object whose attribute reads empty its own attribute dictionary."""
    holder = types.SimpleNamespace()
    for name in ("left", "right", "children", "trees", "data", "body", "progress", "tasks", "fields"):
        setattr(holder, name, Clearer(holder.__dict__))
    return holder


def self_list():
    value = []
    value.append(value)
    return value


def self_dict():
    value = {}
    value["self"] = value
    value["left"] = value
    value["right"] = value
    value["children"] = [value]
    return value


def self_namespace():
    value = types.SimpleNamespace()
    for name in ("left", "right", "parent", "children", "data", "progress", "root", "tree", "body", "model"):
        setattr(value, name, value)
    return value


_DEEP = {}


def deep_chain():
    """A 200,000-deep chain of nodes, built once per process (it is never changed)."""
    if "chain" not in _DEEP:
        node = types.SimpleNamespace(left=None, right=None, value=0.0)
        for depth in range(200_000):
            node = types.SimpleNamespace(left=node, right=node, value=float(depth), size=1, feature=0, threshold=0.0)
        _DEEP["chain"] = node
    return _DEEP["chain"]


def deep_list():
    if "list" not in _DEEP:
        value = []
        for _ in range(100_000):
            value = [value]
        _DEEP["list"] = value
    return _DEEP["list"]


def deep_dict():
    if "dict" not in _DEEP:
        value = {}
        for _ in range(100_000):
            value = {"left": value, "right": value, "children": [value]}
        _DEEP["dict"] = value
    return _DEEP["dict"]


def raising_callable(*args, **kwargs):
    raise RuntimeError("callback refuses")


def silent_callable(*args, **kwargs):
    return None


def generator():
    yield 1
    yield 2


# ---------------------------------------------------------------------------
# Arrays of odd dtypes, shapes and strides; tensors on the meta device


def _object_array():
    # Filled item by item: handing the hostile item to the array constructor fails there.
    array = np.empty((2, 2), dtype=object)
    array[0, 0], array[0, 1], array[1, 0], array[1, 1] = None, "a", Raises(), 1
    return array


def _arrays():
    base = np.arange(12, dtype=np.float64).reshape(3, 4)
    readonly = np.ones((2, 2))
    readonly.setflags(write=False)
    return [
        ("np.float64[3,4]", lambda: base.copy()),
        ("np.empty[0]", lambda: np.empty((0,))),
        ("np.empty[0,0]", lambda: np.empty((0, 0))),
        ("np.empty[3,0]", lambda: np.empty((3, 0))),
        ("np.empty[0,5]", lambda: np.empty((0, 5))),
        ("np.scalar0d", lambda: np.array(3.0)),
        ("np.int8", lambda: np.arange(6, dtype=np.int8).reshape(2, 3)),
        ("np.uint64", lambda: np.full((2, 2), 2**63, dtype=np.uint64)),
        ("np.bool", lambda: np.ones((2, 3), dtype=bool)),
        ("np.object", _object_array),
        ("np.complex", lambda: np.ones((2, 2), dtype=np.complex128)),
        ("np.float16", lambda: np.ones((3, 2), dtype=np.float16)),
        ("np.unicode", lambda: np.array([["ab", "c"]])),
        ("np.datetime", lambda: np.array(["2020-01-01"], dtype="datetime64[D]")),
        ("np.structured", lambda: np.zeros(3, dtype=[("a", "i4"), ("b", "f8")])),
        ("np.stride2", lambda: np.arange(40, dtype=np.float64).reshape(4, 10)[:, ::2]),
        ("np.negstride", lambda: base[::-1, ::-1]),
        ("np.zerostride", lambda: np.broadcast_to(np.arange(4.0), (5, 4))),
        ("np.fortran", lambda: np.asfortranarray(base)),
        ("np.nan", lambda: np.full((3, 4), np.nan)),
        ("np.inf", lambda: np.full((3, 4), np.inf)),
        ("np.bigendian", lambda: np.ones((2, 3), dtype=">f8")),
        ("np.readonly", lambda: readonly),
        ("np.32dims", lambda: np.ones((1,) * 32)),
        ("np.3d", lambda: np.ones((2, 3, 4), dtype=np.float32)),
        ("np.float32[128,2]", lambda: np.random.default_rng(0).normal(size=(128, 2)).astype(np.float32)),
    ]


def _tensors():
    import torch

    return [
        ("torch.meta", lambda: torch.empty((3, 4), device="meta")),
        ("torch.meta.scalar", lambda: torch.empty((), device="meta")),
        ("torch.empty0", lambda: torch.zeros(0)),
        ("torch.float[3,4]", lambda: torch.ones(3, 4)),
        ("torch.int64", lambda: torch.arange(6).reshape(2, 3)),
        ("torch.bool", lambda: torch.ones(2, 2, dtype=torch.bool)),
        ("torch.complex", lambda: torch.ones(2, 2, dtype=torch.complex64)),
        ("torch.bfloat16", lambda: torch.ones(2, 3, dtype=torch.bfloat16)),
        ("torch.grad", lambda: torch.ones(2, 3, requires_grad=True)),
        ("torch.transposed", lambda: torch.arange(12.0).reshape(3, 4).t()),
        ("torch.scalar", lambda: torch.tensor(2.5)),
        ("torch.nan", lambda: torch.full((2, 2), float("nan"))),
        ("torch.sparse", lambda: torch.eye(3).to_sparse()),
    ]


def _modules():
    import torch

    class TinyNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.layer1 = torch.nn.Linear(4, 4)
            self.layer2 = torch.nn.Linear(4, 2)

        def forward(self, x=None, **kwargs):
            out = self.layer2(self.layer1(x))
            return types.SimpleNamespace(loss=out.pow(2).mean(), logits=out)

    class OwnChild(torch.nn.Module):
        """A module that lists itself among its children."""

        def named_children(self):
            yield "again", self

        def children(self):
            yield self

    class MetaNet(TinyNet):
        def __init__(self):
            super().__init__()
            self.to("meta")

    return [
        ("nn.TinyNet", TinyNet),
        ("nn.MetaNet", MetaNet),
        ("nn.Linear", lambda: torch.nn.Linear(2, 2)),
        ("nn.Module", torch.nn.Module),
        ("nn.OwnChild", OwnChild),
        ("nn.Sequential", lambda: torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2))),
    ]


# ---------------------------------------------------------------------------
# The pools


HOSTILE = [
    ("None", lambda: None),
    ("True", lambda: True),
    ("False", lambda: False),
    ("0", lambda: 0),
    ("1", lambda: 1),
    ("-1", lambda: -1),
    ("2", lambda: 2),
    ("2**62", lambda: 2**62),
    ("-2**62", lambda: -(2**62)),
    ("2**63", lambda: 2**63),
    ("2**64", lambda: 2**64),
    ("-2**63-1", lambda: -(2**63) - 1),
    ("10**100", lambda: 10**100),
    ("0.0", lambda: 0.0),
    ("-0.0", lambda: -0.0),
    ("nan", lambda: math.nan),
    ("inf", lambda: math.inf),
    ("-inf", lambda: -math.inf),
    ("1e308", lambda: 1e308),
    ("5e-324", lambda: 5e-324),
    ("complex", lambda: complex(1, 2)),
    ("''", lambda: ""),
    ("'\\x00'", lambda: "\x00"),
    ("'a\\x00b'", lambda: "a\x00b"),
    ("'\\ud800'", lambda: "\ud800"),
    ("'x'*5000", lambda: "x" * 5000),
    ("'[bold]{'", lambda: "[bold]{task.description}[/"),
    ("'%s%n'", lambda: "%s%n%.200s"),
    ("'é🙂'", lambda: "é🙂"),
    ("b''", lambda: b""),
    ("b'\\xff'", lambda: b"\xff\x00"),
    ("bytearray", lambda: bytearray(b"ab")),
    ("memoryview", lambda: memoryview(b"abcd")),
    ("[]", lambda: []),
    ("[None]", lambda: [None]),
    ("[1,2,3]", lambda: [1, 2, 3]),
    ("['a','b']", lambda: ["a", "b"]),
    ("[nan,inf]", lambda: [math.nan, math.inf]),
    ("{}", lambda: {}),
    ("{'a':1}", lambda: {"a": 1}),
    ("{None:None}", lambda: {None: None}),
    ("set()", lambda: set()),
    ("{'a'}", lambda: {"a"}),
    ("frozenset", lambda: frozenset({1})),
    ("()", lambda: ()),
    ("(1,)", lambda: (1,)),
    ("range", lambda: range(3)),
    ("generator", generator),
    ("object()", object),
    ("type", lambda: type),
    ("int-class", lambda: int),
    ("silent-callable", lambda: silent_callable),
    ("raising-callable", lambda: raising_callable),
    ("Raises", Raises),
    ("Lies", Lies),
    ("IterRaisesMidway", IterRaisesMidway),
    ("Chameleon", Chameleon),
    ("clearing-list", clearing_list),
    ("clearing-dict", clearing_dict),
    ("clearing-namespace", clearing_namespace),
    ("self-list", self_list),
    ("self-dict", self_dict),
    ("self-namespace", self_namespace),
    ("deep-chain", deep_chain),
    ("deep-list", deep_list),
    ("deep-dict", deep_dict),
]


def hostile_pool():
    """Every hostile value factory: plain values, failing protocols, arrays, tensors, modules."""
    return HOSTILE + _arrays() + _tensors() + _modules()


# Plausible values by annotation: a call that gets past the argument checks reaches
# the body, where the hostile values in the other arguments do their work.
PLAUSIBLE = {
    "str": [("'a'", lambda: "a"), ("''", lambda: ""), ("'layer1'", lambda: "layer1"), ("'0'", lambda: "0"),
            ("'cosine'", lambda: "cosine")],
    "int": [("0", lambda: 0), ("1", lambda: 1), ("3", lambda: 3), ("-1", lambda: -1), ("2**62", lambda: 2**62)],
    "float": [("0.5", lambda: 0.5), ("0.0", lambda: 0.0), ("nan", lambda: math.nan), ("1e308", lambda: 1e308)],
    "bool": [("True", lambda: True), ("False", lambda: False)],
    "list": [("[]", lambda: []), ("['layer1']", lambda: ["layer1"]), ("[0.5,1.5]", lambda: [0.5, 1.5]),
             ("clearing-list", clearing_list)],
    "dict": [("{}", lambda: {}), ("{'a':1}", lambda: {"a": 1}), ("clearing-dict", clearing_dict),
             ("{'description':'d','total':1}", lambda: {"description": "d", "total": 1, "completed": 0,
                                                        "fields": {}, "unit": "it"})],
    "set": [("set()", lambda: set()), ("{'a'}", lambda: {"a"})],
    "tuple": [("()", lambda: ()), ("(1,'a')", lambda: (1, "a"))],
}


def plausible_kind(annotation):
    """The key of `PLAUSIBLE` an annotation text asks for, or None."""
    if not isinstance(annotation, str):
        annotation = getattr(annotation, "__name__", None) or ""
    text = annotation.strip()
    if text.startswith("Optional[") and text.endswith("]"):
        text = text[9:-1].strip()
    text = text.split("|")[0].strip()
    for kind, prefixes in (("list", ("list", "List[")), ("dict", ("dict", "Dict[")), ("set", ("set", "Set[")),
                           ("tuple", ("tuple", "Tuple["))):
        if text == prefixes[0] or text.startswith(prefixes[1]) or text.startswith(prefixes[0] + "["):
            return kind
    return text if text in PLAUSIBLE else None
