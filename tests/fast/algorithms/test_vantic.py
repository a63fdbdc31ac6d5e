"""The discrepancy permutation test against a plain NumPy transcription: the same
draws from NumPy's global generator, the statistic to float32 rounding, and the
same p-value except at near-ties."""
import threading

import numpy as np
import pytest
from discrepancy_transcription import transcribed_cosine_kernel, transcribed_sq_from_labels, transcribed_test

from quelvar_sdk.fast.algorithms import vantic


def samples(n_x=120, n_y=100, width=24, shift=0.0, seed=0, dtype=np.float64):
    rng = np.random.RandomState(seed)
    X = rng.randn(n_x, width)
    Y = rng.randn(n_y, width) + shift
    return X.astype(dtype), Y.astype(dtype)


def generator_state():
    state = np.random.get_state()
    return state[0], state[1].copy(), state[2], state[3], state[4]


def same_state(first, second):
    return first[0] == second[0] and np.array_equal(first[1], second[1]) and first[2:] == second[2:]


def assert_matches_transcription(ours, expected, permuted, squared_tolerance):
    statistic, p_value = ours
    expected_statistic, expected_p = expected
    assert type(p_value) is float
    assert type(statistic) is type(expected_statistic)
    assert abs(float(statistic) ** 2 - float(expected_statistic) ** 2) <= squared_tolerance
    # Near-ties may fall either way; every other relabelling must count alike.
    n = len(permuted)
    squared, observed = permuted ** 2, float(expected_statistic) ** 2
    surely = int(np.sum(squared >= observed + squared_tolerance))
    maybe = int(np.sum(squared >= observed - squared_tolerance))
    assert (surely + 1) / (n + 1) <= p_value <= (maybe + 1) / (n + 1)
    if surely == maybe:
        assert p_value == expected_p


# ---------------------------------------------------------------------------
# The test against the transcription

CASES = {
    "same distribution": (samples(), dict(n_permutations=300, random_state=3)),
    "shifted": (samples(shift=0.3), dict(n_permutations=300, random_state=4)),
    "float32 rows": (samples(dtype=np.float32, shift=0.1), dict(n_permutations=200, random_state=5)),
    "float64 kernel": (samples(shift=0.05), dict(n_permutations=200, random_state=6, dtype=np.float64)),
    "subsampled": (samples(n_x=300, n_y=90), dict(n_permutations=150, random_state=7, subsample=100)),
    "one side subsampled, one row other side": (samples(n_x=50, n_y=1), dict(n_permutations=100, random_state=8,
                                                                             subsample=20)),
    "no permutations": (samples(), dict(n_permutations=0, random_state=9)),
    "wide rows": (samples(n_x=150, n_y=150, width=384, shift=0.02), dict(n_permutations=200, random_state=10)),
}


@pytest.mark.parametrize("rows, options", CASES.values(), ids=CASES.keys())
def test_permutation_test_matches_transcription(rows, options):
    X, Y = rows
    *expected, permuted = transcribed_test(X, Y, **options)
    after_transcription = generator_state()
    ours = vantic.permutation_test_vantic(X, Y, **options)
    assert same_state(generator_state(), after_transcription)
    tolerance = 2e-12 if options.get("dtype") is np.float64 else 2e-6
    assert_matches_transcription(ours, expected, permuted, tolerance)
    assert vantic.vantic_test_with_effect_size(X, Y, **options) == ours


def test_unseeded_calls_continue_the_global_sequence():
    X, Y = samples(shift=0.2)
    np.random.seed(11)
    *expected, permuted = transcribed_test(X, Y, n_permutations=50)
    *second, permuted_second = transcribed_test(X, Y, n_permutations=50)
    np.random.seed(11)
    assert_matches_transcription(vantic.permutation_test_vantic(X, Y, n_permutations=50), expected, permuted, 2e-6)
    assert_matches_transcription(vantic.permutation_test_vantic(X, Y, n_permutations=50), second, permuted_second,
                                 2e-6)


def test_identical_splits_give_identical_statistics():
    # Two rows per side: many relabellings repeat the observed split exactly and must count.
    X, Y = samples(n_x=2, n_y=2, width=5, seed=2)
    statistic, p_value = vantic.permutation_test_vantic(X, Y, n_permutations=400, random_state=1)
    *expected, permuted = transcribed_test(X, Y, n_permutations=400, random_state=1)
    assert p_value == expected[1]
    assert statistic == pytest.approx(expected[0], rel=1e-6)


# ---------------------------------------------------------------------------
# Arrays kept from one test for the next

def outcome(X, Y, **options):
    statistic, p_value = vantic.permutation_test_vantic(X, Y, **options)
    return repr(statistic), p_value, generator_state()


def same_outcome(first, second):
    return first[:2] == second[:2] and same_state(first[2], second[2])


def wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


# Each test's sizes and types differ from the one before it in one respect, or not at all.
SEQUENCE = [
    ((120, 100, 24, np.float32), {}),
    ((120, 100, 24, np.float32), dict(n_permutations=60)),
    ((120, 100, 24, np.float32), {}),
    ((80, 100, 24, np.float32), {}),
    ((80, 100, 9, np.float32), {}),
    ((80, 100, 9, np.float64), dict(dtype=np.float64)),
    ((80, 100, 9, np.float64), {}),
    ((80, 100, 9, np.float32), dict(dtype=np.float64)),
    ((80, 100, 9, np.float32), dict(subsample=50)),
    ((3, 2, 1, np.float32), {}),
]


def test_kept_arrays_give_exactly_what_the_kernel_steps_in_numpy_give(monkeypatch):
    kept = []
    for seed, ((n_x, n_y, width, dtype), options) in enumerate(SEQUENCE):
        X, Y = samples(n_x=n_x, n_y=n_y, width=width, shift=0.1, seed=seed, dtype=dtype)
        kept.append(outcome(X, Y, **{"n_permutations": 120, "random_state": seed, **options}))
    # A stand-in for `vstack` or `linalg.norm` sends the kernel through `cosine_kernel`'s own NumPy calls.
    monkeypatch.setattr(np, "vstack", wrapped(np.vstack))
    monkeypatch.setattr(np.linalg, "norm", wrapped(np.linalg.norm))
    for seed, ((n_x, n_y, width, dtype), options) in enumerate(SEQUENCE):
        X, Y = samples(n_x=n_x, n_y=n_y, width=width, shift=0.1, seed=seed, dtype=dtype)
        stepwise = outcome(X, Y, **{"n_permutations": 120, "random_state": seed, **options})
        assert same_outcome(kept[seed], stepwise), SEQUENCE[seed]


def test_arrays_another_caller_holds_are_never_written_again(monkeypatch):
    held = []
    matmul = np.matmul

    def holding(*args, **kwargs):
        held.extend(a for a in (*args, *kwargs.values()) if isinstance(a, np.ndarray))
        return matmul(*args, **kwargs)

    X, Y = samples(shift=0.2, dtype=np.float32)
    monkeypatch.setattr(np, "matmul", holding)
    first = outcome(X, Y, n_permutations=80, random_state=1)
    monkeypatch.setattr(np, "matmul", matmul)
    # The label matrix, the kernel (through its transpose) and the products.
    assert len(held) == 3
    contents = [array.copy() for array in held]
    X2, Y2 = samples(shift=0.5, seed=9, dtype=np.float32)
    second = outcome(X2, Y2, n_permutations=80, random_state=2)
    for array, before in zip(held, contents):
        np.testing.assert_array_equal(array, before)
    assert outcome(X, Y, n_permutations=80, random_state=1)[:2] == first[:2]
    assert outcome(X2, Y2, n_permutations=80, random_state=2)[:2] == second[:2]


def test_tests_on_several_threads_keep_their_own_arrays():
    # The global generator is shared, so the draws interleave; the observed
    # statistic depends only on each test's own kernel.
    sizes = [(600, 500, 64), (90, 60, 16), (600, 500, 64)]
    rows = [samples(n_x=a, n_y=b, width=w, shift=0.1 * i, seed=i, dtype=np.float32) for i, (a, b, w) in enumerate(sizes)]
    alone = [vantic.permutation_test_vantic(X, Y, n_permutations=200, random_state=0)[0] for X, Y in rows]
    results, failures = {}, []

    def run(index):
        try:
            X, Y = rows[index]
            results[index] = [vantic.permutation_test_vantic(X, Y, n_permutations=200)[0] for _ in range(6)]
        except BaseException as error:  # reported below, on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(rows))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    for index, statistic in enumerate(alone):
        assert [repr(value) for value in results[index]] == [repr(statistic)] * 6


# ---------------------------------------------------------------------------
# Replaced parts send the test through the Python loop over relabellings

def test_replaced_estimate_is_called_for_every_split(monkeypatch):
    calls = []

    def counting(K, lab_x, n_x, lab_y, n_y):
        calls.append(lab_x.dtype)
        return transcribed_sq_from_labels(K, lab_x, n_x, lab_y, n_y)

    monkeypatch.setattr(vantic, "vantic_sq_from_labels", counting)
    X, Y = samples(shift=0.1)
    ours = vantic.permutation_test_vantic(X, Y, n_permutations=40, random_state=2)
    assert len(calls) == 41 and set(calls) == {np.dtype(np.float32)}
    expected = transcribed_test(X, Y, n_permutations=40, random_state=2)
    assert ours == expected[:2]


def test_callers_kernel_gets_the_pooled_rows_in_their_own_type():
    seen = []

    def linear(Z):
        seen.append(Z.dtype)
        return Z @ Z.T

    X, Y = samples(dtype=np.float64, shift=0.4)
    ours = vantic.permutation_test_vantic(X, Y, kernel=linear, n_permutations=30, random_state=3)
    expected = transcribed_test(X, Y, kernel=linear, n_permutations=30, random_state=3)
    assert seen == [np.float64, np.float64] and ours == expected[:2]


RESULTS_TO_TAKE_APART = {
    "pair as a list": lambda: [np.float32(0.5), 0.25],
    "two items of an iterator": lambda: iter((1, 2)),
    "not iterable": lambda: 5,
    "one value": lambda: (np.float32(0.5),),
    "three values": lambda: (1, 2, 3),
    "three from an iterator": lambda: iter([1, 2, 3]),
}


@pytest.mark.parametrize("make_result", RESULTS_TO_TAKE_APART.values(), ids=RESULTS_TO_TAKE_APART.keys())
def test_effect_size_takes_the_result_apart_as_the_interpreter_does(make_result, monkeypatch):
    def unpacked(result):
        statistic, p_value = result
        return statistic, p_value

    try:
        expected = unpacked(make_result())
    except (TypeError, ValueError) as error:
        expected = error
    monkeypatch.setattr(vantic, "permutation_test_vantic", lambda X, Y, **options: make_result())
    if isinstance(expected, tuple):
        result = vantic.vantic_test_with_effect_size(1, 2)
        assert type(result) is tuple and result == expected
    else:
        with pytest.raises(type(expected)) as caught:
            vantic.vantic_test_with_effect_size(1, 2)
        assert str(caught.value) == str(expected)


def test_replaced_cosine_kernel_is_used(monkeypatch):
    monkeypatch.setattr(vantic, "cosine_kernel", lambda Z, dtype: np.ones((len(Z), len(Z)), dtype=dtype))
    X, Y = samples()
    assert vantic.permutation_test_vantic(X, Y, n_permutations=10, random_state=0) == (np.float64(0.0), 1.0)


# ---------------------------------------------------------------------------
# Kernel and estimate

def test_cosine_kernel_is_symmetric_scale_free_and_matches():
    Z = np.random.RandomState(0).randn(30, 7)
    K = vantic.cosine_kernel(Z)
    assert K.dtype == np.float32 and K.shape == (30, 30)
    np.testing.assert_array_equal(K, transcribed_cosine_kernel(Z))
    np.testing.assert_array_equal(K, K.T)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-6)
    scaled = Z * np.linspace(0.5, 9.0, 30)[:, None]
    np.testing.assert_allclose(vantic.cosine_kernel(scaled), K, atol=1e-6)
    assert vantic.cosine_kernel(Z, np.float64).dtype == np.float64


LABEL_CASES = {
    "balanced": (5, 5),
    "one row in X": (1, 6),
    "empty Y": (7, 0),
    "both tiny": (1, 1),
    "nothing": (0, 0),
}


@pytest.mark.parametrize("n_x, n_y", LABEL_CASES.values(), ids=LABEL_CASES.keys())
def test_estimate_from_labels_matches(n_x, n_y):
    Z = np.random.RandomState(n_x * 10 + n_y).randn(n_x + n_y, 4)
    K = transcribed_cosine_kernel(Z) if len(Z) else np.zeros((0, 0), dtype=np.float32)
    lab_x = np.zeros(n_x + n_y, dtype=np.float32)
    lab_x[:n_x] = 1.0
    ours = vantic.vantic_sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y)
    expected = transcribed_sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y)
    assert ours == expected and type(ours) is type(expected)


def test_clamped_estimate_is_the_plain_zero():
    # No similarity within either side, full similarity across: the estimate is negative.
    K = np.array([[1, 0, 1, 1], [0, 1, 1, 1], [1, 1, 1, 0], [1, 1, 0, 1]], dtype=np.float32)
    lab_x = np.array([1, 1, 0, 0], dtype=np.float32)
    value = vantic.vantic_sq_from_labels(K, lab_x, 2, 1.0 - lab_x, 2)
    assert value == 0.0 and type(value) is float


# ---------------------------------------------------------------------------
# Edge cases

def test_empty_sides_and_zero_subsample():
    X, Y = samples(n_x=20, n_y=15)
    empty = np.zeros((0, X.shape[1]))
    statistic, p_value = vantic.permutation_test_vantic(X, empty, n_permutations=20, random_state=0)
    expected = transcribed_test(X, empty, n_permutations=20, random_state=0)
    assert p_value == 1.0 == expected[1]
    assert statistic == pytest.approx(expected[0], abs=1e-6)
    assert vantic.permutation_test_vantic(empty, empty, n_permutations=5) == (0.0, 1.0)
    assert vantic.permutation_test_vantic(X, Y, n_permutations=5, subsample=0, random_state=1) == (0.0, 1.0)


def test_unknown_kernel_raises_after_the_draws():
    X, Y = samples(n_x=30, n_y=30)
    np.random.seed(5)
    np.random.choice(30, 10, replace=False)
    np.random.choice(30, 10, replace=False)
    after_draws = generator_state()
    with pytest.raises(ValueError, match=r"^Unknown kernel specified\.$"):
        vantic.permutation_test_vantic(X, Y, kernel="rbf", random_state=5, subsample=10)
    assert same_state(generator_state(), after_draws)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_zero_row_is_refused_instead_of_reported_as_shift(dtype, monkeypatch):
    X, Y = samples()
    X[3] = 0.0
    np.random.seed(0)
    after_seed = generator_state()
    with pytest.raises(ValueError, match="statistic is not finite"), np.errstate(invalid="ignore"):
        vantic.permutation_test_vantic(X, Y, n_permutations=20, random_state=0, dtype=dtype)
    # Refused before any relabelling is drawn.
    assert same_state(generator_state(), after_seed)
    monkeypatch.setattr(vantic, "vantic_sq_from_labels", transcribed_sq_from_labels)
    with pytest.raises(ValueError, match="statistic is not finite"), np.errstate(invalid="ignore"):
        vantic.permutation_test_vantic(X, Y, n_permutations=20, random_state=0, dtype=dtype)
    assert same_state(generator_state(), after_seed)


class OutsideCount(int):
    """A count whose text is a caller's, with a character no encoding takes."""

    def __str__(self):
        return "minus two \udcff"


@pytest.mark.parametrize("count", [-1, -5, OutsideCount(-2)], ids=["-1", "-5", "outside text"])
def test_negative_permutation_count_is_refused_before_any_draw(count):
    X, Y = samples()
    np.random.seed(99)
    before = generator_state()
    with pytest.raises(ValueError, match=f"n_permutations must be zero or more, got {count}"):
        vantic.permutation_test_vantic(X, Y, n_permutations=count, random_state=0, subsample=10)
    assert same_state(generator_state(), before)


@pytest.mark.parametrize("count", [12, np.int64(12), np.int32(12)], ids=["int", "int64", "int32"])
def test_p_value_is_the_true_division_of_the_counts(count):
    X, Y = samples(shift=0.5)
    *expected, permuted = transcribed_test(X, Y, n_permutations=int(count), random_state=4)
    statistic, p_value = vantic.permutation_test_vantic(X, Y, n_permutations=count, random_state=4)
    # Well shifted: no relabelling comes near the observed statistic, so the count is exact.
    assert np.all(permuted < float(expected[0]) * 0.9)
    assert p_value == (0 + 1) / (count + 1) == expected[1]
    assert type(p_value) is type((0 + 1) / (count + 1))


def test_non_integer_count_reaches_range():
    X, Y = samples()
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        vantic.permutation_test_vantic(X, Y, n_permutations=2.0)


# ---------------------------------------------------------------------------
# Interfaces

def test_defaults_and_messages():
    assert vantic.permutation_test_vantic.__defaults__ == ("cosine", 1000, None, None, np.float32)
    assert vantic.cosine_kernel.__defaults__ == (np.float32,)
    assert vantic.np is np
    with pytest.raises(TypeError, match=r"^permutation_test_vantic\(\) takes at least 2 positional arguments "
                                        r"\(1 given\)$"):
        vantic.permutation_test_vantic(np.ones((2, 2)))
    with pytest.raises(TypeError, match=r"^vantic_sq_from_labels\(\) takes exactly 5 positional arguments"):
        vantic.vantic_sq_from_labels(1, 2, 3)
    with pytest.raises(TypeError, match=r"^permutation_test_vantic\(\) got an unexpected keyword argument 'seed'$"):
        vantic.vantic_test_with_effect_size(np.ones((2, 2)), np.ones((2, 2)), seed=1)
    with pytest.raises(TypeError, match=r"^vantic_test_with_effect_size\(\) takes exactly 2 positional arguments"):
        vantic.vantic_test_with_effect_size(np.ones((2, 2)), np.ones((2, 2)), "cosine")
    X, Y = samples(n_x=10, n_y=10)
    assert vantic.vantic_test_with_effect_size(Y=Y, X=X, n_permutations=5, random_state=2) == \
        vantic.permutation_test_vantic(X, Y, n_permutations=5, random_state=2)


# ---------------------------------------------------------------------------
# Counts no memory could serve

class ShrinkingCount:
    """A count whose `__index__` answers 3 once, then -3: the size taken for the
    buffers must be the one checked."""

    def __init__(self):
        self.answers = [3, -3]

    def __index__(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


@pytest.mark.parametrize("test", [vantic.permutation_test_vantic, vantic.vantic_test_with_effect_size],
                         ids=["permutation_test_vantic", "vantic_test_with_effect_size"])
@pytest.mark.parametrize("count, error", [(2**62, OverflowError), (2**40, MemoryError), (2**64, OverflowError)],
                         ids=["2**62", "2**40", "2**64"])
def test_impossible_permutation_counts_fail_before_any_draw(test, count, error):
    X, Y = samples(n_x=128, n_y=128, width=8)
    np.random.seed(17)
    before = generator_state()
    with pytest.raises(error, match="n_permutations is too large|more than this machine has"):
        test(X, Y, n_permutations=count)
    assert same_state(generator_state(), before)
    # The process carries on, and the generator continues from where it was.
    *expected, permuted = transcribed_test(X, Y, n_permutations=20)
    np.random.set_state(before)
    assert_matches_transcription(vantic.permutation_test_vantic(X, Y, n_permutations=20), expected, permuted, 2e-6)


def test_a_count_whose_index_changes_is_not_trusted_for_sizes():
    X, Y = samples(n_x=20, n_y=20, width=4)
    # Read as 3 by the refusal of negative counts, as -3 afterwards: no buffer is
    # sized from it, `range` runs no relabelling, and the p-value's arithmetic
    # meets an object without `+`, as the Python loop over relabellings does.
    with pytest.raises(TypeError, match="unsupported operand type"):
        vantic.permutation_test_vantic(X, Y, n_permutations=ShrinkingCount(), random_state=0)


def test_draws_made_while_the_kernel_is_computed_come_before_the_relabellings():
    # A row whose squared norm overflows float32 reaches NumPy's error handler
    # while the kernel is computed; the handler draws from the global generator.
    X, Y = samples(n_x=60, n_y=50, width=6, shift=0.3, dtype=np.float32)
    X[4] = 3e30
    drawn = []

    def draw_on_overflow(kind, flag):
        drawn.append(np.random.rand())

    previous_call = np.seterrcall(draw_on_overflow)
    try:
        with np.errstate(over="call"):
            *expected, permuted = transcribed_test(X, Y, n_permutations=80, random_state=12)
            after_transcription = generator_state()
            ours = vantic.permutation_test_vantic(X, Y, n_permutations=80, random_state=12)
    finally:
        np.seterrcall(previous_call)
    assert len(drawn) == 2 and drawn[0] == drawn[1]
    assert same_state(generator_state(), after_transcription)
    assert_matches_transcription(ours, expected, permuted, 2e-6)
