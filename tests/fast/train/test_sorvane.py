"""The adaptive log buffer: one uniform grid of steps, bounded by its capacity."""
import math
import random

import pytest

from quelvar_sdk.fast.train import sorvane
from quelvar_sdk.fast.train.sorvane import AdaptiveLogBuffer


def steps(buffer):
    return [entry.get("step", 0) for entry in buffer.to_list()]


class ReferenceBuffer:
    """The buffer's rules written out plainly in Python, to compare against."""

    def __init__(self, max_size):
        self.max_size, self.logs, self.skip_factor = max_size, [], 1

    def add(self, entry):
        if entry.get("step", 0) % self.skip_factor != 0:
            return
        self.logs.append(entry)
        if len(self.logs) > self.max_size:
            self.skip_factor *= -(-len(self.logs) // self.max_size)
            self.logs = [e for e in self.logs if e.get("step", 0) % self.skip_factor == 0]


def test_new_buffer_fields():
    buffer = AdaptiveLogBuffer()
    assert vars(buffer) == {"max_size": 2000, "logs": [], "skip_factor": 1}
    assert list(vars(buffer)) == ["max_size", "logs", "skip_factor"]
    assert buffer.to_list() == [] and buffer.to_list() is buffer.logs
    assert AdaptiveLogBuffer(max_size=7).max_size == 7


# The worked example: capacity 4, steps 1 to 10, with the kept steps and the stride after each.
WORKED_EXAMPLE = [
    (1, [1], 1),
    (2, [1, 2], 1),
    (3, [1, 2, 3], 1),
    (4, [1, 2, 3, 4], 1),
    (5, [2, 4], 2),
    (6, [2, 4, 6], 2),
    (7, [2, 4, 6], 2),
    (8, [2, 4, 6, 8], 2),
    (9, [2, 4, 6, 8], 2),
    (10, [4, 8], 4),
]


def test_worked_example_step_by_step():
    buffer = AdaptiveLogBuffer(4)
    for step, kept, stride in WORKED_EXAMPLE:
        buffer.add({"step": step, "loss": 1.0 / step})
        assert (steps(buffer), buffer.skip_factor) == (kept, stride), f"after step {step}"


def test_downsampling_that_removes_nothing_waits_for_the_next_stored_entry():
    buffer = AdaptiveLogBuffer(4)
    for step in range(2, 11, 2):
        buffer.add({"step": step})
    assert (steps(buffer), buffer.skip_factor) == ([2, 4, 6, 8, 10], 2)
    buffer.add({"step": 12})
    assert (steps(buffer), buffer.skip_factor) == ([4, 8, 12], 4)
    for step in range(14, 21, 2):
        buffer.add({"step": step})
    assert (steps(buffer), buffer.skip_factor) == ([8, 16], 8)


def test_exactly_full_does_not_downsample():
    buffer = AdaptiveLogBuffer(5)
    for step in range(1, 6):
        buffer.add({"step": step})
    assert (len(buffer.logs), buffer.skip_factor) == (5, 1)
    buffer.add({"step": 7})  # stored at stride 1, so it overfills
    assert (steps(buffer), buffer.skip_factor) == ([2, 4], 2)


def test_long_run_keeps_one_grid():
    buffer = AdaptiveLogBuffer(max_size=2000)
    for step in range(1, 100_001):
        buffer.add({"step": step})
    assert buffer.skip_factor == 64
    assert steps(buffer) == list(range(64, 100_001, 64))
    assert len(buffer.logs) == 1562


def test_entries_without_step_count_as_step_zero():
    buffer = AdaptiveLogBuffer(4)
    for _ in range(5):
        buffer.add({"loss": 0.5})
    assert (len(buffer.logs), buffer.skip_factor) == (5, 2)
    strides = []
    for _ in range(4):
        buffer.add({"loss": 0.5})
        strides.append(buffer.skip_factor)
    # Sixth, seventh, eighth double it; the ninth finds nine entries against four: times 3.
    assert strides == [4, 8, 16, 48]
    assert len(buffer.logs) == 9


def test_stride_grows_past_machine_integers():
    buffer = AdaptiveLogBuffer(1)
    for _ in range(25):
        buffer.add({})
    # Every stored entry overfills a buffer of one and multiplies the stride by the count.
    assert buffer.skip_factor == math.factorial(25)
    assert buffer.skip_factor > 2**63 and len(buffer.logs) == 25
    # Stored at stride 25!, it overfills: the stride becomes 26!, which it misses.
    buffer.add({"step": math.factorial(25) * 3})
    buffer.add({"step": math.factorial(25) + 1})
    assert buffer.skip_factor == math.factorial(26)
    assert buffer.logs == [{}] * 25


@pytest.mark.parametrize(
    "stride, step, stored",
    [
        (2, -4, True),
        (2, -3, False),
        (2, 4.0, True),
        (2, 3.0, False),
        (2, 4.5, False),
        (2**64, 2**70, True),
        (2**64, 2**70 + 1, False),
        (3, 10**30, False),
        (3, 10**30 - 1, True),
        (7, True, False),
    ],
)
def test_step_rules_follow_python_arithmetic(stride, step, stored):
    buffer = AdaptiveLogBuffer(10)
    buffer.skip_factor = stride
    buffer.add({"step": step})
    assert (len(buffer.logs) == 1) is stored


def test_matches_the_plain_rules_on_mixed_steps():
    chooser = random.Random(7)
    for capacity in (1, 3, 16):
        ours, reference = AdaptiveLogBuffer(capacity), ReferenceBuffer(capacity)
        for step in range(400):
            kind = chooser.random()
            if kind < 0.1:
                entry = {}
            elif kind < 0.2:
                entry = {"step": -chooser.randrange(1000)}
            elif kind < 0.3:
                entry = {"step": float(chooser.randrange(1000))}
            elif kind < 0.4:
                entry = {"step": chooser.randrange(2**80)}
            else:
                entry = {"step": step}
            ours.add(entry)
            reference.add(entry)
            assert ours.skip_factor == reference.skip_factor
            assert [id(e) for e in ours.logs] == [id(e) for e in reference.logs]


def test_entries_are_shared_and_lists_are_replaced_on_downsampling():
    buffer = AdaptiveLogBuffer(4)
    first = {"step": 1, "loss": 1.0}
    buffer.add(first)
    first["loss"] = 0.25
    assert buffer.to_list()[0] is first and buffer.to_list()[0]["loss"] == 0.25
    before = buffer.to_list()
    for step in range(2, 5):
        buffer.add({"step": step})
    assert buffer.to_list() is before  # live list between downsamplings
    buffer.add({"step": 5})
    after = buffer.to_list()
    assert after is not before
    assert steps_of(before) == [1, 2, 3, 4, 5] and steps_of(after) == [2, 4]
    buffer.add({"step": 6})
    assert len(before) == 5 and steps_of(after) == [2, 4, 6]


def steps_of(entries):
    return [entry["step"] for entry in entries]


def test_step_that_is_not_a_number_fails_and_stores_nothing():
    buffer = AdaptiveLogBuffer(4)
    with pytest.raises(TypeError):
        buffer.add({"step": "x"})
    with pytest.raises(TypeError):
        buffer.add({"step": None})
    assert buffer.logs == []


def test_zero_capacity_fails_on_the_division_after_storing():
    buffer = AdaptiveLogBuffer(0)
    entry = {"step": 1}
    with pytest.raises(ZeroDivisionError):
        buffer.add(entry)
    assert buffer.logs == [entry] and buffer.skip_factor == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: AdaptiveLogBuffer("5"), "Argument 'max_size' has incorrect type (expected int, got str)"),
        (lambda: AdaptiveLogBuffer(True), "Argument 'max_size' has incorrect type (expected int, got bool)"),
        (lambda: AdaptiveLogBuffer(max_size=None), "Argument 'max_size' has incorrect type (expected int, got NoneType)"),
        (lambda: AdaptiveLogBuffer().add([("step", 1)]), "Argument 'log_entry' has incorrect type (expected dict, got list)"),
        (lambda: AdaptiveLogBuffer().add(log_entry=None), "Argument 'log_entry' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_holders_may_change_fields_and_override_methods(monkeypatch):
    buffer = AdaptiveLogBuffer(4)
    buffer.skip_factor = 5
    for step in range(1, 11):
        buffer.add({"step": step})
    assert steps(buffer) == [5, 10]
    buffer.logs = mine = []
    buffer.add({"step": 15})
    assert mine == [{"step": 15}]

    calls = []

    class Counting(AdaptiveLogBuffer):
        def _downsample(self):
            calls.append(len(self.logs))
            super()._downsample()

    counting = Counting(max_size=2)
    for step in range(1, 9):
        counting.add({"step": step})
    assert calls == [3, 3] and steps(counting) == [4, 8]

    # An instance attribute and a replaced class attribute are both honoured.
    shadowed = AdaptiveLogBuffer(1)
    shadowed._downsample = lambda: calls.append("instance")
    shadowed.add({"step": 1})
    shadowed.add({"step": 2})
    assert calls[-1] == "instance" and steps(shadowed) == [1, 2]

    monkeypatch.setattr(sorvane.AdaptiveLogBuffer, "_downsample", lambda self: calls.append("class"))
    patched = AdaptiveLogBuffer(1)
    patched.add({"step": 1})
    patched.add({"step": 2})
    assert calls[-1] == "class" and steps(patched) == [1, 2]
