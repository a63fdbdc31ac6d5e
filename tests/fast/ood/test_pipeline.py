"""The kit's shift-detection pipeline over the package's forest and discrepancy test."""
import subprocess
import sys

import numpy as np
import pytest

from quelvar_sdk.fast.ood import OODPipeline, ShiftDetectionResult


@pytest.fixture
def reference():
    return list(np.random.RandomState(0).normal(size=(120, 16)).astype(np.float32))


def test_same_distribution_is_no_shift_and_a_moved_one_is(reference):
    rng = np.random.RandomState(1)
    same = OODPipeline(reference, random_state=0).detect_shift(rng.normal(size=(40, 16)))
    moved = OODPipeline(reference, random_state=0).detect_shift(rng.normal(size=(40, 16)) + 1.5)
    assert isinstance(same, ShiftDetectionResult) and same.valid and moved.valid
    assert same.shift_detected is False and same.p_value > 0.05
    assert moved.shift_detected is True and moved.p_value < 0.05 and moved.effect_size > same.effect_size
    assert moved.outlier_fraction > 0.5 > same.outlier_fraction
    assert same.reference_outlier_fraction == pytest.approx(0.1, abs=0.02)
    assert (same.n_reference, same.n_live) == (120, 40)


def test_seeded_runs_repeat(reference):
    live = np.random.RandomState(2).normal(size=(30, 16))
    first = OODPipeline(reference, random_state=5).detect_shift(live).model_dump()
    assert OODPipeline(reference, random_state=5).detect_shift(live).model_dump() == first


def with_value(rows, row, column, value):
    rows = np.array(rows, dtype=np.float64)
    rows[row, column] = value
    return rows


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("make_reference, make_live, reason", [
    # NaN: scoring would silently go on, and the test's statistic is not finite.
    (lambda ref: ref, lambda ref: with_value(np.ones((20, 16)), 3, 4, np.nan), "not finite"),
    (lambda ref: with_value(ref, 0, 0, np.inf), lambda ref: np.zeros((20, 16)) + 0.1, "not finite"),
    (lambda ref: ref, lambda ref: np.ones((20, 15)), "columns"),
    (lambda ref: ref, lambda ref: np.ones(16), "two-dimensional"),
    (lambda ref: ref, lambda ref: np.ones((1, 16)), "at least 2 rows"),
    # A column spanning more than the generator can draw from: the forest's own refusal.
    (lambda ref: with_value(with_value(ref, 0, 0, 1e308), 1, 0, -1e308), lambda ref: np.ones((20, 16)),
     "OverflowError"),
    # Rows of zeros have no cosine similarity: the discrepancy test's own refusal.
    (lambda ref: ref, lambda ref: np.zeros((20, 16)), "ValueError"),
])
def test_inputs_that_cannot_be_compared_give_an_invalid_result(reference, make_reference, make_live, reason):
    result = OODPipeline(make_reference(reference), random_state=0).detect_shift(make_live(reference))
    assert result.valid is False and reason in result.error
    assert result.p_value is None and result.shift_detected is None
    assert result.model_dump()["valid"] is False


def test_importing_the_package_loads_neither_algorithm():
    code = ("import sys, quelvar_sdk.fast.ood; "
            "print(any(name.startswith(('quelvar_sdk.fast.algorithms', 'numpy')) for name in sys.modules))")
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert completed.stdout.strip() == "False"


def test_lists_emptied_while_they_convert_never_crash_the_interpreter():
    # An item whose conversion empties the lists around it: NumPy alone
    # reads freed memory here and takes the process down.
    code = """
import numpy as np
from quelvar_sdk.fast.ood import OODPipeline

rows = np.random.default_rng(0).normal(size=(20, 4)).tolist()

class Emptier:
    def __float__(self):
        for row in rows:
            row.clear()
        rows.clear()
        return 0.5

rows[0][0] = Emptier()
result = OODPipeline(np.random.default_rng(1).normal(size=(20, 4)), random_state=0).detect_shift(rows)
print(result.valid, result.n_live)
"""
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.split() == ["True", "20"]
