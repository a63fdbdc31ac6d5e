"""The isolation forest against its NumPy transcription (node for node) and
against scikit-learn's forest (ranking only)."""
import copy
import gc
import json
import os
import pickle
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
from forest_transcription import ReferenceForest, ReferenceNode, reference_from_node_mapping

from quelvar_sdk.fast.algorithms import thornel
from quelvar_sdk.fast.algorithms.thornel import IsolationForest, IsolationTreeNode


def planted_outliers(rows=300, columns=6, outliers=12, seed=0, dtype=np.float64):
    rng = np.random.RandomState(seed)
    inliers = rng.randn(rows - outliers, columns)
    far = rng.randn(outliers, columns) * 0.5 + 6.0
    return np.vstack([inliers, far]).astype(dtype)


def fitted_pair(X, **settings):
    ours = IsolationForest(**settings).fit(X)
    reference = ReferenceForest(**settings).fit(X)
    return ours, reference


# ---------------------------------------------------------------------------
# Node for node against the transcription

def float32_grid(rows=256, columns=3):
    """Float32 columns made of consecutive float32 numbers, so every split value
    rounds to a value that some row holds: rows equal to the rounded split."""
    start = np.float32(1.0)
    grid = start + np.arange(rows, dtype=np.float32) * np.spacing(start)
    rng = np.random.RandomState(3)
    return np.stack([rng.permutation(grid) for _ in range(columns)], axis=1)


CASES = {
    "float64 default": (lambda: planted_outliers(), dict(n_estimators=25, random_state=7)),
    "float32 default": (lambda: planted_outliers(dtype=np.float32), dict(n_estimators=25, random_state=7)),
    "float32 values equal to rounded splits": (float32_grid, dict(n_estimators=20, random_state=1)),
    "110 rows all drawn": (lambda: planted_outliers(rows=110), dict(n_estimators=20, random_state=42)),
    "small integer draw": (lambda: planted_outliers(), dict(n_estimators=30, max_samples=16, random_state=3)),
    "ties and constant columns": (
        lambda: np.column_stack([np.random.RandomState(5).randint(0, 3, size=(200, 2)).astype(np.float64),
                                 np.full(200, 2.5)]),
        dict(n_estimators=30, max_samples=64, random_state=11)),
    "float share of rows": (lambda: planted_outliers(rows=200), dict(n_estimators=15, max_samples=0.3, random_state=2)),
    "strided float32 view": (lambda: planted_outliers(columns=12, dtype=np.float32)[::2, ::3],
                             dict(n_estimators=15, random_state=9)),
    "integer rows (Python path)": (lambda: np.random.RandomState(4).randint(-5, 5, size=(120, 3)),
                                   dict(n_estimators=10, random_state=4)),
}


@pytest.mark.parametrize("make_rows, settings", CASES.values(), ids=CASES.keys())
def test_forest_equals_transcription_node_for_node(make_rows, settings):
    X = make_rows()
    ours, reference = fitted_pair(X, **settings)
    assert [tree.to_dict() for tree in ours.trees] == [tree.to_dict() for tree in reference.trees]
    assert all(type(tree) is IsolationTreeNode for tree in ours.trees)

    normaliser_size = getattr(ours, "max_samples_", None)
    rng = np.random.RandomState(0)
    unseen = (X[rng.choice(len(X), 40)] + rng.randn(40, X.shape[1]) * 0.1).astype(X.dtype)
    for rows in (X, unseen):
        expected = reference.decision_function(rows, normaliser_size)
        scores = ours.decision_function(rows)
        assert scores.dtype == np.float64
        np.testing.assert_array_equal(scores, expected)
    np.testing.assert_array_equal(ours.predict(X), reference.predict(X, normaliser_size))
    assert ours.threshold_ == reference.threshold_


def test_rows_equal_to_a_float32_split_go_right_when_scoring():
    X = planted_outliers(dtype=np.float32)
    ours, reference = fitted_pair(X, n_estimators=10, random_state=5)
    root = ours.trees[0]
    probe = np.repeat(X[:3], 3, axis=0)
    rounded = np.float32(root.split_value)
    probe[:, root.split_feature] = [rounded, np.nextafter(rounded, np.float32(-np.inf)), rounded + 1] * 3
    np.testing.assert_array_equal(ours.decision_function(probe), reference.decision_function(probe))
    assert ours._compute_path_length(probe, root)[0] == reference._compute_path_length(probe, reference.trees[0])[0]


def test_nan_rows_go_right_when_scoring():
    X = planted_outliers()
    ours, reference = fitted_pair(X, n_estimators=10, random_state=5)
    probe = X[:20].copy()
    probe[::2, :] = np.nan
    probe[1::4, 2] = np.nan
    np.testing.assert_array_equal(ours.decision_function(probe), reference.decision_function(probe))


def test_split_beyond_float32_warns_on_float32_rows_as_numpy_does():
    # A stored split value that float32 cannot hold: NumPy warns when it casts it for the comparison.
    mapping = {"split_feature": 0, "split_value": 1e300, "size": 8, "height": 0,
               "left": {"split_feature": None, "split_value": None, "size": 3, "height": 1, "left": None,
                        "right": None},
               "right": {"split_feature": None, "split_value": None, "size": 5, "height": 1, "left": None,
                         "right": None}}
    forest = IsolationForest.from_dict({"n_estimators": 1, "max_samples": 8, "contamination": 0.1,
                                        "random_state": None, "threshold_": None, "trees": [mapping]})
    reference = ReferenceForest(n_estimators=1, max_samples=8)
    reference.trees = [reference_from_node_mapping(mapping)]
    X = np.array([[5.0], [np.inf], [-np.inf]], dtype=np.float32)
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        expected = reference.decision_function(X)
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        scores = forest.decision_function(X)
    np.testing.assert_array_equal(scores, expected)
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        expected_paths = reference._compute_path_length(X, reference.trees[0])
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        paths = forest._compute_path_length(X, forest.trees[0])
    np.testing.assert_array_equal(paths, expected_paths)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_data_uniform_refuses_raises_its_error_and_keeps_the_trees_built(bad):
    X = planted_outliers(rows=200)
    X[17:40, :] = bad
    ours = IsolationForest(n_estimators=20, random_state=0)
    reference = ReferenceForest(n_estimators=20, random_state=0)
    with pytest.raises(OverflowError) as expected:
        reference.fit(X)
    with pytest.raises(OverflowError) as caught:
        ours.fit(X)
    assert str(caught.value) == str(expected.value) == "Range exceeds valid bounds"
    assert [t.to_dict() for t in ours.trees] == [t.to_dict() for t in reference.trees]


def test_same_seed_same_mapping_and_refit_rebuilds_from_the_seed():
    X = planted_outliers()
    first = IsolationForest(n_estimators=10, random_state=123).fit(X)
    second = IsolationForest(n_estimators=10, random_state=123).fit(X)
    assert first.to_dict() == second.to_dict()
    before = first.to_dict()
    first.fit(X)
    assert first.to_dict() == before


# ---------------------------------------------------------------------------
# Worked numbers

@pytest.mark.parametrize("n, expected", [(-3, 0.0), (0, 0.0), (1, 0.0), (2, 0.154431), (3, 1.207392),
                                         (256, 10.244771)])
def test_average_path_length_table(n, expected):
    value = IsolationForest._average_path_length(n)
    assert value == pytest.approx(expected, abs=5e-7)
    assert value == ReferenceForest._average_path_length(n)


@pytest.mark.parametrize("bad", [2.0, True, np.int64(3)])
def test_average_path_length_takes_exact_ints(bad):
    with pytest.raises(TypeError, match="Argument 'n_samples' has incorrect type"):
        IsolationForest._average_path_length(bad)


@pytest.mark.parametrize("rows, max_height", [(256, 8), (128, 7), (65, 7), (2, 1), (1, 0)])
def test_height_limit_follows_the_draw_size(rows, max_height):
    X = np.random.RandomState(rows).randn(rows, 3)
    forest = IsolationForest(n_estimators=5, random_state=0).fit(X)

    def heights(node):
        if node.left is None:
            return [node.height]
        return heights(node.left) + heights(node.right)

    deepest = max(max(heights(tree)) for tree in forest.trees)
    assert deepest <= max_height
    if rows >= 65:
        assert deepest == max_height


def test_one_row_with_default_settings():
    forest = IsolationForest().fit(np.array([[1.0, 2.0]]))
    assert len(forest.trees) == 100
    assert all(t.to_dict() == {"split_feature": None, "split_value": None, "size": 1, "height": 0,
                               "left": None, "right": None} for t in forest.trees)
    scores = forest.decision_function(np.array([[1.0, 2.0]]))
    assert scores[0] == 0.0 and np.signbit(scores[0])
    assert forest.predict(np.array([[1.0, 2.0]])).tolist() == [-1]


def test_110_rows_draw_all_rows_and_normalise_by_c_of_256():
    X = planted_outliers(rows=110, columns=2)
    forest = IsolationForest(n_estimators=5, random_state=42).fit(X)
    assert all(tree.size == 110 for tree in forest.trees)
    mean_path = np.mean([forest._compute_path_length(X, tree) for tree in forest.trees], axis=0)
    np.testing.assert_allclose(forest.decision_function(X), -mean_path / IsolationForest._average_path_length(256), rtol=1e-15)


def test_integer_max_samples_of_one_divides_by_zero_as_numpy_does():
    X = planted_outliers(rows=20)
    forest = IsolationForest(n_estimators=3, max_samples=1, random_state=0).fit(X)
    with np.errstate(divide="raise", invalid="raise"):
        with pytest.raises(FloatingPointError):
            forest.decision_function(X)
    with np.errstate(all="ignore"):
        assert np.isnan(forest.decision_function(X)).all()


# ---------------------------------------------------------------------------
# Scikit-learn's forest, as a ranking peer

def test_scores_rank_rows_like_scikit_learn():
    from sklearn import ensemble

    X = planted_outliers(rows=600, columns=8, outliers=20, seed=4, dtype=np.float32)
    ours = IsolationForest(n_estimators=100, random_state=0).fit(X).decision_function(X)
    peer = ensemble.IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X).score_samples(X)
    # Higher is more isolated here; scikit-learn's score_samples is higher for normal rows.
    ranks = lambda values: np.argsort(np.argsort(values))  # noqa: E731
    correlation = np.corrcoef(ranks(ours), ranks(-peer))[0, 1]
    assert correlation > 0.9
    assert set(np.argsort(ours)[-20:]) == set(range(580, 600))


# ---------------------------------------------------------------------------
# States, errors and the constructor

def test_scoring_before_fit_and_with_no_trees():
    forest = IsolationForest()
    with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
        forest.decision_function(np.zeros((2, 2)))
    with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
        forest.predict(np.zeros((2, 2)))
    assert forest.threshold_ is None
    assert IsolationForest(n_estimators=0).fit(np.ones((5, 2))).trees == []


def test_draw_size_errors_keep_or_empty_the_trees_as_documented():
    forest = IsolationForest(n_estimators=2, random_state=0).fit(planted_outliers(rows=30))
    old = forest.trees
    with pytest.raises(OverflowError), np.errstate(divide="ignore"):
        forest.fit(np.zeros((0, 3)))
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"), np.errstate(invalid="ignore"):
        IsolationForest(max_samples=-1).fit(np.ones((4, 2)))
    assert forest.trees is old
    forest.max_samples = 1.5
    with pytest.raises(ValueError, match="Cannot take a larger sample than population"):
        forest.fit(planted_outliers(rows=30))
    assert forest.trees == []


def test_threshold_comes_from_the_first_prediction_and_survives_refit():
    X = planted_outliers()
    forest = IsolationForest(n_estimators=20, random_state=0).fit(X)
    labels = forest.predict(X)
    assert labels.dtype.kind == "i" and set(labels.tolist()) == {-1, 1}
    assert (labels == 1).sum() == pytest.approx(0.1 * len(X), abs=2)
    threshold = forest.threshold_
    forest.predict(X[:50])
    forest.fit(X[::-1].copy())
    assert forest.threshold_ is threshold


CONSTRUCTOR_ERRORS = [
    (lambda: IsolationForest(n_estimators=1.0, contamination="x"), "must be real number, not str"),
    (lambda: IsolationForest(n_estimators=1.0, random_state=1.0),
     "Argument 'n_estimators' has incorrect type (expected int, got float)"),
    (lambda: IsolationForest(random_state=np.int64(1)),
     "Argument 'random_state' has incorrect type (expected int, got numpy.int64)"),
    (lambda: IsolationTreeNode(split_feature=True, split_value=1), "Argument 'split_feature' has incorrect type"),
    (lambda: IsolationTreeNode(split_value=1, size=1.0), "Argument 'split_value' has incorrect type"),
    (lambda: IsolationTreeNode(split_value=np.float64(1.0)), "Argument 'split_value' has incorrect type"),
    (lambda: IsolationTreeNode(size="3"), "Argument 'size' has incorrect type (expected int, got str)"),
    (lambda: IsolationTreeNode(height=None), "Argument 'height' has incorrect type (expected int, got NoneType)"),
    (lambda: IsolationForest()._build_tree(np.ones((2, 2)), 0.0, 1, None), "Argument 'height' has incorrect type"),
]


@pytest.mark.parametrize("call, message", CONSTRUCTOR_ERRORS, ids=[m for _, m in CONSTRUCTOR_ERRORS])
def test_argument_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert message in str(caught.value)


def test_classes_read_as_documented():
    forest = IsolationForest(max_samples=0.5, contamination=1)
    assert list(vars(forest)) == ["n_estimators", "max_samples", "contamination", "random_state", "trees",
                                  "threshold_"]
    assert type(forest.contamination) is float and forest.trees == [] and forest.threshold_ is None
    assert IsolationForest.__init__.__defaults__ == (100, 256, 0.1, None)
    assert list(vars(IsolationTreeNode(height=2))) == ["split_feature", "split_value", "size", "left", "right",
                                                        "height"]
    assert IsolationForest.__bases__ == (object,) and IsolationTreeNode.__bases__ == (object,)
    assert IsolationForest.fit.__doc__ == "Fit the isolation forest using X as training data."
    assert IsolationTreeNode.from_dict.__doc__ == "Create node from dictionary representation."
    members = [name for name in vars(IsolationForest) if not name.startswith("__")]
    assert members == ["_sample_feature_range", "_build_tree", "_compute_path_length", "_average_path_length",
                       "fit", "decision_function", "predict", "to_dict", "from_dict"]


# ---------------------------------------------------------------------------
# Dictionary form

def test_mapping_round_trips_through_json(tmp_path):
    X = planted_outliers()
    forest = IsolationForest(n_estimators=15, random_state=3).fit(X)
    labels = forest.predict(X)
    mapping = forest.to_dict()
    assert list(mapping) == ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]
    assert list(mapping["trees"][0]) == ["split_feature", "split_value", "size", "height", "left", "right"]
    path = tmp_path / "forest.json"
    path.write_text(json.dumps(mapping))
    reloaded = IsolationForest.from_dict(json.loads(path.read_text()))
    assert reloaded.to_dict() == mapping
    np.testing.assert_array_equal(reloaded.decision_function(X), forest.decision_function(X))
    np.testing.assert_array_equal(reloaded.predict(X), labels)


def test_fresh_forest_mapping_and_from_dict_on_subclasses():
    class Loud(IsolationForest):
        pass

    mapping = IsolationForest(random_state=1).to_dict()
    assert mapping == {"n_estimators": 100, "max_samples": 256, "contamination": 0.1, "random_state": 1,
                       "threshold_": None, "trees": []}
    restored = Loud.from_dict(mapping)
    assert type(restored) is Loud and restored.trees == []


def test_node_mapping_rules():
    node = IsolationTreeNode.from_dict({"split_feature": 1, "split_value": 0.5, "size": 4, "height": 0,
                                        "left": {}, "right": {"split_feature": None, "split_value": None,
                                                              "size": 2, "height": 1}})
    assert node.left is None and node.right.size == 2 and node.right.left is None
    with pytest.raises(TypeError, match="Argument 'split_value' has incorrect type"):
        IsolationTreeNode.from_dict({"split_feature": 1, "split_value": 1, "size": 1, "height": 0})
    with pytest.raises(KeyError, match="size"):
        IsolationTreeNode.from_dict({"split_feature": 1, "split_value": 1.0, "height": 0})
    with pytest.raises(KeyError, match="contamination"):
        IsolationForest.from_dict({"n_estimators": 1, "max_samples": 2})

    class Mapping(dict):
        pass

    for bad in (Mapping(), None):
        with pytest.raises(TypeError, match="has incorrect type"):
            IsolationTreeNode.from_dict(bad)
        with pytest.raises(TypeError, match="has incorrect type"):
            IsolationForest.from_dict(bad)


def test_float_share_forest_records_its_draw_size():
    X = planted_outliers(rows=200)
    forest = IsolationForest(n_estimators=10, max_samples=0.25, random_state=1)
    assert list(forest.to_dict())[-1] == "max_samples_" and forest.to_dict()["max_samples_"] is None
    forest.fit(X)
    assert forest.max_samples_ == 50
    reference = ReferenceForest(n_estimators=10, max_samples=0.25, random_state=1).fit(X)
    np.testing.assert_array_equal(forest.decision_function(X), reference.decision_function(X, normaliser_size=50))

    mapping = json.loads(json.dumps(forest.to_dict()))
    assert list(mapping)[-1] == "max_samples_" and mapping["max_samples_"] == 50
    np.testing.assert_array_equal(IsolationForest.from_dict(mapping).decision_function(X), forest.decision_function(X))
    del mapping["max_samples_"]
    older = IsolationForest.from_dict(mapping)
    with pytest.raises(ValueError, match="number of rows drawn per tree is unknown; fit it again"):
        older.decision_function(X)
    assert "max_samples_" not in IsolationForest(max_samples=64).fit(X).to_dict()


# ---------------------------------------------------------------------------
# The Python objects stay in charge: changes, subclasses and replaced globals

def test_changed_nodes_and_lists_are_scored_as_they_are_now():
    X = planted_outliers()
    ours, reference = fitted_pair(X, n_estimators=8, random_state=2)
    ours.decision_function(X)  # the flattened trees are cached now

    ours.trees[0].split_value = reference.trees[0].split_value = 0.0
    ours.trees[1].left.height = reference.trees[1].left.height = 40
    ours.trees[2].left.__dict__["split_feature"] = reference.trees[2].left.split_feature = 0
    ours.trees[3].right = IsolationTreeNode(size=5, height=1)
    reference.trees[3].right = ReferenceNode(size=5, height=1)
    np.testing.assert_array_equal(ours.decision_function(X), reference.decision_function(X))

    ours.trees.append(ours.trees[0])
    reference.trees.append(reference.trees[0])
    np.testing.assert_array_equal(ours.decision_function(X), reference.decision_function(X))
    ours.trees = ours.trees[:3]
    reference.trees = reference.trees[:3]
    np.testing.assert_array_equal(ours.decision_function(X), reference.decision_function(X))


class LowSplit(IsolationTreeNode):
    """A node class whose split value reads as a constant, whatever is stored."""

    @property
    def split_value(self):
        return -100.0

    @split_value.setter
    def split_value(self, value):
        pass


def replace_dict_keeping_the_old_one(node, kept, monkeypatch):
    kept.append(node.__dict__)
    node.__dict__ = dict(node.__dict__, split_value=-100.0)


def change_class(node, kept, monkeypatch):
    node.__class__ = LowSplit


def add_property_to_the_class(node, kept, monkeypatch):
    monkeypatch.setattr(IsolationTreeNode, "split_value", property(lambda self: -100.0), raising=False)


def scores_after_change(change, monkeypatch):
    """Scores before and after `change` of the first root, and what the transcription's walk gives for the nodes
    as they read after it."""
    X = planted_outliers()
    forest = IsolationForest(n_estimators=8, random_state=2).fit(X)
    before = forest.decision_function(X)  # the flattened trees are cached now
    kept = []
    change(forest.trees[0], kept, monkeypatch)
    assert forest.trees[0].split_value == -100.0
    reference = ReferenceForest(n_estimators=8, random_state=2)
    reference.trees = [reference_from_node_mapping(tree.to_dict()) for tree in forest.trees]
    return before, forest.decision_function(X), reference.decision_function(X)


@pytest.mark.parametrize("change", [replace_dict_keeping_the_old_one, change_class])
def test_changes_that_bypass_the_node_dicts_are_scored_as_they_are_now(change, monkeypatch):
    before, after, expected = scores_after_change(change, monkeypatch)
    assert not np.array_equal(expected, before)
    np.testing.assert_array_equal(after, expected)


def test_a_change_to_the_node_class_is_scored_as_it_is_now(tmp_path):
    # A changed class stays changed for the process, so this runs in an interpreter of its own.
    script = tmp_path / "change_class.py"
    script.write_text(
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import numpy as np, pytest\n"
        "import test_thornel\n"
        "with pytest.MonkeyPatch.context() as monkeypatch:\n"
        "    before, after, expected = test_thornel.scores_after_change(test_thornel.add_property_to_the_class,"
        " monkeypatch)\n"
        "assert not np.array_equal(expected, before)\n"
        "np.testing.assert_array_equal(after, expected)\n"
        "print('scored as it is now')\n")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "scored as it is now\n"


def test_nodes_made_elsewhere_and_odd_nodes_are_scored_by_the_python_walk():
    X = planted_outliers()
    ours, reference = fitted_pair(X, n_estimators=4, random_state=2)
    mapping = ours.trees[0].to_dict()
    plain = reference_from_node_mapping(mapping)
    ours.trees[0] = plain  # not our node class at all
    reference.trees[0] = reference_from_node_mapping(mapping)
    np.testing.assert_array_equal(ours.decision_function(X), reference.decision_function(X))
    ours.trees[1].split_feature = reference.trees[1].split_feature = -1  # counts from the end, as NumPy indexes
    np.testing.assert_array_equal(ours.decision_function(X), reference.decision_function(X))


def test_subclass_overrides_take_part():
    X = planted_outliers()

    class Counting(IsolationForest):
        calls = 0

        def _sample_feature_range(self, X, rng):
            Counting.calls += 1
            return super()._sample_feature_range(X, rng)

        def _compute_path_length(self, X, tree):
            return np.ones(X.shape[0])

    forest = Counting(n_estimators=3, random_state=0).fit(X)
    reference = ReferenceForest(n_estimators=3, random_state=0).fit(X)
    assert Counting.calls > 0
    assert [t.to_dict() for t in forest.trees] == [t.to_dict() for t in reference.trees]
    np.testing.assert_array_equal(forest.decision_function(X), np.full(len(X), -1 / IsolationForest._average_path_length(256)))

    class Halved(IsolationForest):
        @staticmethod
        def _average_path_length(n_samples):
            return IsolationForest._average_path_length(n_samples) / 2

    class HalvedReference(ReferenceForest):
        @staticmethod
        def _average_path_length(n_samples):
            return ReferenceForest._average_path_length(n_samples) / 2

    halved = Halved(n_estimators=3, random_state=0).fit(X)
    # Both the leaves' c(size) and the normaliser come from the override.
    expected = HalvedReference(n_estimators=3, random_state=0).fit(X).decision_function(X)
    np.testing.assert_array_equal(halved.decision_function(X), expected)
    plain = IsolationForest(n_estimators=3, random_state=0).fit(X).decision_function(X)
    assert not np.allclose(halved.decision_function(X), plain)


FEATURE_RANGES = {
    "list": lambda: [0, 2.0, 1.0],
    "iterator": lambda: iter((0, 2.0, 1.0)),
    "two values": lambda: (0, 2.0),
    "four values": lambda: (0, 2.0, 1.0, 9),
    "not iterable": lambda: 7,
}


@pytest.mark.parametrize("make_range", FEATURE_RANGES.values(), ids=FEATURE_RANGES.keys())
def test_overridden_feature_range_is_taken_apart_as_the_interpreter_does(make_range):
    class Fixed(IsolationForest):
        def _sample_feature_range(self, X, rng):
            return make_range()

    class FixedReference(ReferenceForest):
        def _sample_feature_range(self, X, rng):
            return make_range()

    X = planted_outliers(rows=20, columns=2)
    try:
        expected = [tree.to_dict() for tree in FixedReference(n_estimators=2, random_state=0).fit(X).trees]
    except (TypeError, ValueError) as error:
        with pytest.raises(type(error)) as caught:
            Fixed(n_estimators=2, random_state=0).fit(X)
        assert str(caught.value) == str(error)
    else:
        assert [tree.to_dict() for tree in Fixed(n_estimators=2, random_state=0).fit(X).trees] == expected


def test_replaced_node_class_is_used_by_fit(monkeypatch):
    made = []

    class Recording(ReferenceNode):
        def __init__(self, **fields):
            made.append(fields)
            super().__init__(**fields)

    monkeypatch.setattr(thornel, "IsolationTreeNode", Recording)
    X = planted_outliers(rows=64)
    forest = IsolationForest(n_estimators=2, random_state=0).fit(X)
    assert made and all(type(tree) is Recording for tree in forest.trees)
    reference = ReferenceForest(n_estimators=2, random_state=0).fit(X)
    assert [t.to_dict() for t in forest.trees] == [t.to_dict() for t in reference.trees]


def test_thread_count_does_not_change_scores():
    import threadpoolctl

    X = planted_outliers(rows=3000, columns=16, dtype=np.float32)
    forest = IsolationForest(random_state=0).fit(X)
    many = forest.decision_function(X)
    with threadpoolctl.threadpool_limits(1):
        np.testing.assert_array_equal(forest.decision_function(X), many)


# ---------------------------------------------------------------------------
# Hostile trees, lists and mappings: Python's errors, never a crash

def reference_walk_of(forest):
    """The transcription over the forest's nodes as they are now."""
    reference = ReferenceForest(n_estimators=len(forest.trees), max_samples=forest.max_samples)
    reference.trees = [reference_from_node_mapping(tree.to_dict()) for tree in forest.trees]
    return reference


def clear_list(trees, forest):
    trees.clear()


def replace_list(trees, forest):
    forest.trees = trees[2:4]


def delete_all_but_last(trees, forest):
    del trees[:-1]


def scores_with_meddling_leaf(forest_class, node_class, change, X):
    """Scores of a forest whose second tree is a leaf whose `left`, when first
    read, changes the forest's trees list; or the error scoring raised."""
    forest = forest_class(n_estimators=6, random_state=0).fit(X)
    trees = forest.trees

    class Meddling(node_class):
        @property
        def left(self):
            if not getattr(self, "done", False):
                self.done = True
                change(trees, forest)
            return None

        @left.setter
        def left(self, value):
            pass

    trees.insert(1, Meddling(size=4, height=0))
    try:
        with np.errstate(divide="ignore"):
            return forest.decision_function(X)
    except Exception as error:  # whatever the loop meets, both sides must meet alike
        return error


@pytest.mark.parametrize("change", [clear_list, replace_list, delete_all_but_last])
def test_trees_list_changed_while_it_is_walked(change):
    X = planted_outliers(rows=60, columns=3)
    ours = scores_with_meddling_leaf(IsolationForest, IsolationTreeNode, change, X)
    expected = scores_with_meddling_leaf(ReferenceForest, ReferenceNode, change, X)
    if isinstance(expected, Exception):
        assert type(ours) is type(expected) and str(ours) == str(expected)
    else:
        np.testing.assert_array_equal(ours, expected)


def chain(node_class, depth):
    """A tree `depth` internal nodes deep, each with a leaf on its right."""
    node = node_class(size=1, height=depth)
    for height in range(depth - 1, -1, -1):
        node = node_class(split_feature=0, split_value=float(height), size=2, left=node,
                          right=node_class(size=1, height=height + 1), height=height)
    return node


def self_holding_mapping():
    mapping = {"split_feature": None, "split_value": None, "size": 1, "height": 0, "right": None}
    mapping["left"] = mapping
    return mapping


def node_own_left_child():
    node = IsolationTreeNode(size=2)
    node.left = node
    return node


RECURSIONS = {
    "node whose left is itself": lambda: node_own_left_child().to_dict(),
    "200,000-deep chain": lambda: chain(IsolationTreeNode, 200_000).to_dict(),
    "mapping holding itself": lambda: IsolationTreeNode.from_dict(self_holding_mapping()),
    "forest mapping with a tree holding itself": lambda: IsolationForest.from_dict(
        {"n_estimators": 1, "max_samples": 2, "contamination": 0.1, "random_state": None, "threshold_": None,
         "trees": [self_holding_mapping()]}),
}


@pytest.mark.parametrize("action", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_unbounded_recursion_raises_recursion_error(action):
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        action()
    # The interpreter carries on at full depth afterwards.
    assert chain(IsolationTreeNode, 200).to_dict()["left"]["left"]["height"] == 2


def test_deep_chains_serialise_and_score_as_python_does():
    deep = chain(IsolationTreeNode, 400)
    mapping = deep.to_dict()
    assert IsolationTreeNode.from_dict(mapping).to_dict() == mapping
    forest = IsolationForest(n_estimators=1, max_samples=2)
    forest.trees = [chain(IsolationTreeNode, 200_000)]
    reference = ReferenceForest(n_estimators=1, max_samples=2)
    reference.trees = [chain(ReferenceNode, 200_000)]
    # Rows that stop early, half way and at the bottom of the chain.
    X = np.array([[-1.0], [100_000.5], [300_000.0]])
    np.testing.assert_array_equal(forest.decision_function(X), reference.decision_function(X))
    with pytest.raises(RecursionError):
        forest.to_dict()


@pytest.mark.parametrize("make_cycle", [lambda root: setattr(root, "left", root),
                                        lambda root: setattr(root.right, "right", root)],
                         ids=["left is itself", "grandchild back to the root"])
def test_a_walk_that_would_never_end_raises(make_cycle):
    X = planted_outliers(rows=50, columns=2)
    forest = IsolationForest(n_estimators=3, random_state=0).fit(X)
    root = next(tree for tree in forest.trees if tree.right.left is not None)  # a right child that is internal
    make_cycle(root)
    with pytest.raises(ValueError, match="holds a cycle"):
        forest.decision_function(np.vstack([X, np.full((1, 2), 1e9), np.full((1, 2), -1e9)]))
    with pytest.raises(RecursionError):
        forest.to_dict()


def test_a_tree_count_no_memory_could_hold_is_refused_before_anything_changes():
    X = planted_outliers(rows=50, columns=2)
    forest = IsolationForest(n_estimators=2, random_state=0).fit(X)
    trees = forest.trees
    for count in (2**62, 2**100):
        forest.n_estimators = count
        with pytest.raises(MemoryError, match="would not fit in memory"):
            forest.fit(X)
        assert forest.trees is trees


def test_build_tree_comparison_errors_are_raised():
    rows = SimpleNamespace(shape=(None, 2))
    with pytest.raises(TypeError) as expected:
        ReferenceForest()._build_tree(rows, 0, 5, None)
    with pytest.raises(TypeError) as caught:
        IsolationForest()._build_tree(rows, 0, 5, None)
    assert str(caught.value) == str(expected.value)


# ---------------------------------------------------------------------------
# The scoring cache against the nodes as they are now

def scoring_counts_after(action):
    before = thornel._scoring_counts()
    action()
    after = thornel._scoring_counts()
    return {road: after[road] - before[road] for road in after}


def fit_while_changed(change, trees=20, rows=2_000):
    """Fits a forest and changes its new trees list once, in the middle of the
    fit: from a garbage collection's callback, which runs Python code between
    two of the node objects the fit makes, where another thread could run
    while the fit waits for its next tree with the GIL free. A collection
    comes at a count of new objects, so the change falls at the same place in
    every run. Returns the forest and how many trees the list held then."""
    X = planted_outliers(rows=rows, columns=8)
    forest = IsolationForest(n_estimators=trees, random_state=0)
    seen = []

    def meddle(phase, info):
        current = getattr(forest, "trees", None)
        if phase == "start" and not seen and current and 0 < len(current) < trees:
            seen.append(len(current))
            change(forest, current)

    gc.callbacks.append(meddle)
    try:
        forest.fit(X)
    finally:
        gc.callbacks.remove(meddle)
    return forest, seen


def move_first_split(forest, trees):
    trees[0].split_value = -1e9


def append_first_tree(forest, trees):
    trees.append(trees[0])


def delete_all_but_newest(forest, trees):
    del trees[:-1]


@pytest.mark.parametrize("change", [move_first_split, append_first_tree, delete_all_but_newest])
def test_changes_made_during_fit_are_scored(change):
    forest, seen = fit_while_changed(change)
    assert len(seen) == 1
    X = planted_outliers(rows=2_000, columns=8)[::10]
    expected = reference_walk_of(forest).decision_function(X)
    np.testing.assert_array_equal(forest.decision_function(X), expected)
    np.testing.assert_array_equal(forest.decision_function(X), expected)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda node: pickle.loads(pickle.dumps(node))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copying_a_node_keeps_the_cached_walk(duplicate):
    X = planted_outliers()
    forest = IsolationForest(n_estimators=20, random_state=1).fit(X)
    expected = reference_walk_of(forest).decision_function(X)
    twin = duplicate(forest.trees[0])
    assert twin.to_dict() == forest.trees[0].to_dict()
    assert "__slotnames__" in vars(IsolationTreeNode)
    counts = scoring_counts_after(lambda: np.testing.assert_array_equal(forest.decision_function(X), expected))
    assert counts == {"cached": 1, "flattened": 0, "python": 0}
    restored = pickle.loads(pickle.dumps(forest))
    counts = scoring_counts_after(lambda: np.testing.assert_array_equal(restored.decision_function(X), expected))
    assert counts == {"cached": 0, "flattened": 1, "python": 0}
    counts = scoring_counts_after(lambda: np.testing.assert_array_equal(restored.decision_function(X), expected))
    assert counts == {"cached": 1, "flattened": 0, "python": 0}


def test_forests_freed_elsewhere_leave_a_cache_valid():
    X = planted_outliers()
    forest = IsolationForest(n_estimators=10, random_state=4).fit(X)
    expected = reference_walk_of(forest).decision_function(X)
    other = IsolationForest(n_estimators=10, random_state=5).fit(X)
    other.decision_function(X)
    del other
    counts = scoring_counts_after(lambda: np.testing.assert_array_equal(forest.decision_function(X), expected))
    assert counts == {"cached": 1, "flattened": 0, "python": 0}


def test_missing_field_raises_where_the_python_walk_does():
    X = planted_outliers()
    forest = IsolationForest(n_estimators=5, random_state=3).fit(X)
    forest.decision_function(X)
    reference = reference_walk_of(forest)
    del forest.trees[2].height  # the root: every row reads it
    del reference.trees[2].height
    with pytest.raises(AttributeError, match="height") as expected:
        reference.decision_function(X)
    with pytest.raises(AttributeError, match="height") as caught:
        forest.decision_function(X)
    assert str(caught.value) == str(expected.value).replace("ReferenceNode", "IsolationTreeNode")
    # A leaf's split fields are never read: their absence costs nothing.
    forest.trees[2].height = 0
    leaf = forest.trees[0]
    while leaf.left is not None:
        leaf = leaf.left
    del leaf.split_feature
    counts = scoring_counts_after(lambda: forest.decision_function(X))
    assert counts["python"] == 0


@pytest.mark.parametrize("name, value", [("euler_gamma", 0.5), ("log", np.log2)])
def test_replaced_numpy_constants_reach_the_scores(name, value, monkeypatch):
    X = planted_outliers()
    forest = IsolationForest(n_estimators=5, random_state=3).fit(X)
    forest.decision_function(X)
    monkeypatch.setattr(np, name, value)
    expected = reference_walk_of(forest).decision_function(X)
    np.testing.assert_array_equal(forest.decision_function(X), expected)
    monkeypatch.undo()
    counts = scoring_counts_after(lambda: np.testing.assert_array_equal(forest.decision_function(X),
                                                                        reference_walk_of(forest).decision_function(X)))
    assert counts["cached"] == 1


# ---------------------------------------------------------------------------
# The store-and-reload demonstration

def test_store_and_reload_runs_as_the_main_program_only(tmp_path):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main", "quelvar_sdk.fast.algorithms.thornel"],
                            cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    stored = json.loads((tmp_path / "isolation_forest.json").read_text())
    assert stored["random_state"] == 42 and len(stored["trees"]) == 100 and isinstance(stored["threshold_"], float)

    rng = np.random.RandomState(42)
    X = np.vstack([rng.randn(100, 2), rng.randn(10, 2) * 2 + 3])
    reference = ReferenceForest(random_state=42).fit(X)
    outliers = int(np.sum(reference.predict(X) == 1))
    assert stored == json.loads(json.dumps(reference.to_dict()))
    assert result.stdout == f"Outliers found: {outliers} of 110\nLabels equal after store and reload: True\n"

    imported = subprocess.run([sys.executable, "-c", "import quelvar_sdk.fast.algorithms.thornel"], cwd=tmp_path,
                              env=environment, capture_output=True, text=True, timeout=60)
    assert imported.returncode == 0 and imported.stdout == ""
