"""Cost of one call of a native function with two exact-text arguments.

Compares the binding layer's function with the same function written in Python
(with the same exact type tests) and with a plain pybind11 binding of the same
C++ body. Prints medians over repeated timing runs and the ratios (ours / peer).
"""
from _timing import interleaved_medians, per_call, report
from quelvar_sdk.fast import _binding_probe as probe


def concatenate(first, second):
    if type(first) is not str:
        raise TypeError(f"Argument 'first' has incorrect type (expected str, got {type(first).__name__})")
    if type(second) is not str:
        raise TypeError(f"Argument 'second' has incorrect type (expected str, got {type(second).__name__})")
    return first + second


def concatenate_untested(first, second):
    return first + second


def main():
    cases = {
        "native": "f('ab', 'cd')",
        "native (keywords)": "f(first='ab', second='cd')",
    }
    contenders = {
        "ours": probe.concatenate,
        "python, same type tests": concatenate,
        "python, no type tests": concatenate_untested,
        "plain pybind11": probe.concatenate_pybind11,
    }
    for label, statement in cases.items():
        # Short timings taking turns, so the machine's load falls on every contender alike.
        medians = interleaved_medians(
            {name: (lambda f=f: per_call(statement, 100_000, repeat=3, namespace={"f": f}))
             for name, f in contenders.items()}, rounds=15)
        for peer_label in list(contenders)[1:]:
            report(f"one call, {label}", medians["ours"], medians[peer_label], peer_label, unit="ns")


if __name__ == "__main__":
    main()
