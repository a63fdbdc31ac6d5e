"""The rank estimator: streamed statistics against NumPy float64 oracles, the
per-layer analysis against worked numbers, the capture bound, and the pass and
estimate on a real tiny Llama model."""
import logging

import numpy as np
import pytest
import torch
from torch import nn

from quelvar_sdk.fast.train.rank import keelspan
from quelvar_sdk.fast.train.rank.keelspan import EmpiricalRankEstimator4Bit, update_stats_diag

LOGGER = keelspan.__name__


# ---------------------------------------------------------------------------
# Streaming statistics


def test_merging_one_three_then_five():
    count, mean, m2 = update_stats_diag(0, None, None, torch.tensor([[1.0], [3.0]]))
    assert (count, mean.tolist(), m2.tolist()) == (2, [2.0], [2.0])
    count, mean, m2 = update_stats_diag(count, mean, m2, torch.tensor([[5.0]]))
    assert (count, mean.tolist(), m2.tolist()) == (3, [3.0], [8.0])
    at_once = update_stats_diag(0, None, None, torch.tensor([[1.0], [3.0], [5.0]]))
    assert (at_once[0], at_once[1].tolist(), at_once[2].tolist()) == (3, [3.0], [8.0])


def test_merged_statistics_match_float64_variance_of_all_rows():
    generator = torch.Generator().manual_seed(3)
    chunks = [torch.randn(rows, 6, generator=generator) * 4 + 2 for rows in (1, 7, 3, 64, 2)]
    count, mean, m2 = 0, None, None
    for chunk in chunks:
        count, mean, m2 = update_stats_diag(count, mean, m2, chunk)
    rows = torch.cat(chunks).double().numpy()
    assert count == rows.shape[0]
    np.testing.assert_allclose(mean.numpy(), rows.mean(axis=0), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(m2.numpy() / (count - 1), np.var(rows, axis=0, ddof=1), rtol=1e-5)


def test_update_arguments_are_not_changed_and_results_are_new_tensors():
    mean, m2 = torch.tensor([2.0]), torch.tensor([2.0])
    _, new_mean, new_m2 = update_stats_diag(2, mean, m2, torch.tensor([[5.0]]))
    assert mean.tolist() == [2.0] and m2.tolist() == [2.0]
    assert new_mean is not mean and new_m2 is not m2


@pytest.mark.parametrize("count", [True, None, 1.0])
def test_update_count_must_be_an_integer(count):
    with pytest.raises(TypeError, match="Argument 'count' has incorrect type"):
        update_stats_diag(count, None, None, torch.ones(1, 1))


def estimator_on(module, **options):
    return EmpiricalRankEstimator4Bit(module, ["layer"], **options)


def test_update_online_stats_creates_records_lazily_and_converts_rows():
    estimator = estimator_on(nn.Linear(1, 1))
    estimator._update_online_stats("layer", torch.zeros(0, 4))
    assert estimator.online_stats == {}
    estimator._update_online_stats("layer", torch.tensor([[1.0, 2.0]], dtype=torch.float16))
    record = estimator.online_stats["layer"]
    assert list(record) == ["count", "mean", "M2_diag"]
    assert record["count"] == 1 and record["mean"].dtype == torch.float32
    assert record["mean"].tolist() == [1.0, 2.0] and record["M2_diag"].tolist() == [0.0, 0.0]
    same_record = record
    estimator._update_online_stats("layer", torch.tensor([[3.0, 2.0]]))
    assert estimator.online_stats["layer"] is same_record and same_record["count"] == 2
    with pytest.raises(TypeError, match="Argument 'layer_name' has incorrect type"):
        estimator._update_online_stats(1, torch.ones(1, 2))


def test_update_online_stats_uses_the_module_level_merge(monkeypatch):
    calls = []

    def merge(count, mean, m2, x):
        calls.append(x.shape)
        return count + 100, mean, m2

    monkeypatch.setattr(keelspan, "update_stats_diag", merge)
    estimator = estimator_on(nn.Linear(1, 1))
    estimator._update_online_stats("layer", torch.ones(3, 2))
    assert calls == [torch.Size([3, 2])] and estimator.online_stats["layer"]["count"] == 100


# ---------------------------------------------------------------------------
# Per-layer analysis


def record_with_variances(variances, count=5):
    variances = torch.tensor(variances, dtype=torch.float32)
    return {"count": count, "mean": torch.zeros_like(variances), "M2_diag": variances * (count - 1)}


@pytest.mark.parametrize("variances, min_rank, max_rank, participation, ratio, rank", [
    ([1, 1, 0, 0], 4, 128, 2.0, 0.5, 66),
    ([1, 0], 4, 7, 1.0, 0.5, 6),       # 5.5 goes to the even 6
    ([1, 0], 4, 5, 1.0, 0.5, 4),       # 4.5 goes to the even 4
    ([0, 0, 0], 4, 128, 0.0, 0.0, 4),
    ([1, 0], 20, 10, 1.0, 0.5, 15),    # bounds the wrong way round interpolate downwards
])
def test_analysis_worked_numbers(variances, min_rank, max_rank, participation, ratio, rank):
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [], min_rank=min_rank, max_rank=max_rank)
    result = estimator._analyze_online_stats(record_with_variances(variances))
    assert list(result) == ["recommended_rank", "keelspan", "effective_dim_ratio", "rank_90", "rank_95", "rank_99",
                            "eigenvalue_decay"]
    assert result["keelspan"] == pytest.approx(participation, rel=1e-6)
    assert result["effective_dim_ratio"] == pytest.approx(ratio, rel=1e-6)
    assert result["recommended_rank"] == result["rank_90"] == result["rank_95"] == result["rank_99"] == rank
    assert type(result["recommended_rank"]) is int and type(result["keelspan"]) is float
    assert result["eigenvalue_decay"] == 1.0


def test_analysis_with_equal_variances_reaches_max_rank():
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    assert estimator._analyze_online_stats(record_with_variances([3.0] * 64))["recommended_rank"] == 128


@pytest.mark.parametrize("count", [0, 1])
def test_analysis_needs_two_rows(caplog, count):
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert estimator._analyze_online_stats({"count": count}) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "Not enough samples for analysis.")]


def test_analysis_with_two_rows_divides_by_one():
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    result = estimator._analyze_online_stats({"count": 2, "M2_diag": torch.tensor([2.0, 2.0])})
    assert result["effective_dim_ratio"] == pytest.approx(1.0)
    # The participation ratio ignores the scale of the variances, except where
    # eps is not small against their squares: there the divisor shows.
    # Variance 1e-4 (M2 / (2 - 1)) gives 1e-8 / (1e-8 + 1e-8) = 0.5; dividing
    # by the count instead would give 0.2, leaving eps out 1.0.
    result = estimator._analyze_online_stats({"count": 2, "M2_diag": torch.tensor([1e-4, 0.0])})
    assert result["keelspan"] == pytest.approx(0.5, rel=1e-5)
    assert result["effective_dim_ratio"] == pytest.approx(0.25, rel=1e-5)
    assert result["recommended_rank"] == 35  # 4 + 0.25 * 124 = 35.0


@pytest.mark.parametrize("eps, participation", [(1e-8, 0.5), (0, 1.0), (3e-8, 0.25)])
def test_analysis_adds_eps_to_the_sum_of_squares_only(eps, participation):
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    result = estimator._analyze_online_stats({"count": 3, "M2_diag": torch.tensor([2e-4, 0.0])}, eps=eps)
    assert result["keelspan"] == pytest.approx(participation, rel=1e-5)


def test_analysis_failures():
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    with pytest.raises(TypeError, match="Argument 'stats' has incorrect type"):
        estimator._analyze_online_stats(None)
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        estimator._analyze_online_stats(record_with_variances([float("nan"), 1.0]))
    with pytest.raises(KeyError):
        estimator._analyze_online_stats({"count": 3})


# ---------------------------------------------------------------------------
# Capture


class Passthrough(nn.Module):
    """Returns what it is given, so a test decides the hooked output exactly."""

    def forward(self, value):
        return value


class Holder(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = Passthrough()
        self.weight = nn.Parameter(torch.zeros(1))


def test_capture_flattens_leading_dimensions():
    model = Holder()
    estimator = estimator_on(model)
    estimator.register_hooks()
    rows = torch.randn(2, 7, 16)
    assert model.layer(rows) is rows
    record = estimator.online_stats["layer"]
    assert record["count"] == 14 and record["mean"].shape == (16,)
    np.testing.assert_allclose(record["mean"].numpy(), rows.reshape(14, 16).double().mean(0).numpy(), atol=1e-6)
    estimator.remove_hooks()


def test_capture_takes_the_first_element_of_a_tuple():
    model = Holder()
    estimator = estimator_on(model)
    estimator.register_hooks()
    model.layer((torch.ones(3, 2), "extra"))
    assert estimator.online_stats["layer"]["count"] == 3
    estimator.remove_hooks()


def test_capture_bound_and_subsampling():
    model = Holder()
    estimator = estimator_on(model)
    estimator.register_hooks()
    counts = []
    for call in range(4):
        model.layer(torch.full((4096, 3), float(call)))
        counts.append(estimator.online_stats["layer"]["count"])
    assert counts == [4096, 8192, 10000, 10000]
    # Rows 0..8191 hold 0 and 1 in equal parts; the 1808 rows of the third call hold 2.
    assert estimator.online_stats["layer"]["mean"][0].item() == pytest.approx((4096 * 1 + 1808 * 2) / 10000)
    estimator.remove_hooks()


def test_a_batch_that_fits_exactly_is_merged_whole_without_a_permutation(monkeypatch):
    model = Holder()
    estimator = estimator_on(model, max_activations=5)
    estimator.register_hooks()
    monkeypatch.setattr(keelspan.torch, "randperm", lambda *a, **k: pytest.fail("no permutation expected"))
    model.layer(torch.arange(5.0).reshape(5, 1))
    assert estimator.online_stats["layer"]["count"] == 5
    estimator.remove_hooks()


@pytest.mark.parametrize("bound, rows, count", [(0, 3, 0), (-1, 3, 0), (10, 0, 0)])
def test_records_without_rows(bound, rows, count):
    model = Holder()
    estimator = estimator_on(model, max_activations=bound)
    estimator.register_hooks()
    model.layer(torch.ones(rows, 4))
    record = estimator.online_stats["layer"]
    assert record["count"] == count and record["mean"].tolist() == [0.0] * 4 and record["M2_diag"].tolist() == [0.0] * 4
    estimator.remove_hooks()


@pytest.mark.parametrize("path, owner", [("", "Sequential"), ("0.", "Linear"), (".0", "Sequential"),
                                         ("0..weight", "Linear")])
def test_empty_path_segments_fail_as_missing_attributes(path, owner):
    estimator = EmpiricalRankEstimator4Bit(nn.Sequential(nn.Linear(1, 1)), [])
    with pytest.raises(AttributeError) as caught:
        estimator._get_module(path)
    assert str(caught.value) == f"'{owner}' object has no attribute ''"


def test_numeric_segments_resolve_as_attributes():
    model = nn.Sequential(nn.Linear(1, 1))
    assert EmpiricalRankEstimator4Bit(model, [])._get_module("0.weight") is model[0].weight


def test_hooked_output_keeps_its_gradient_history():
    layer = nn.Linear(3, 2)
    x = torch.ones(4, 3)
    reference = layer(x)
    model = nn.Sequential(layer)
    estimator = EmpiricalRankEstimator4Bit(model, ["0"])
    estimator.register_hooks()
    hooked = model(x)
    assert hooked.requires_grad and hooked.grad_fn is not None
    assert torch.equal(hooked, reference)
    estimator.remove_hooks()


def test_register_hooks_logs_and_skips_what_does_not_resolve(caplog):
    model = Holder()
    estimator = EmpiricalRankEstimator4Bit(model, ["layer", "missing", "weight"])
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        estimator.register_hooks()
    assert [r.getMessage() for r in caplog.records] == [
        "Error registering hook for missing: 'Holder' object has no attribute 'missing'",
        "Error registering hook for weight: 'Parameter' object has no attribute 'register_forward_hook'",
    ]
    assert len(estimator.hooks) == 1
    estimator.remove_hooks()
    assert estimator.hooks == [] and not model.layer._forward_hooks


def test_a_path_listed_twice_merges_every_call_twice():
    model = Holder()
    estimator = EmpiricalRankEstimator4Bit(model, ["layer", "layer"])
    estimator.register_hooks()
    model.layer(torch.ones(3, 2))
    assert estimator.online_stats["layer"]["count"] == 6
    estimator.remove_hooks()


@pytest.mark.parametrize("arguments, message", [
    (dict(selected_layers=("a",)), "Argument 'selected_layers' has incorrect type (expected list, got tuple)"),
    (dict(selected_layers=[], min_rank=4.0), "Argument 'min_rank' has incorrect type (expected int, got float)"),
    (dict(selected_layers=[], max_rank=None), "Argument 'max_rank' has incorrect type (expected int, got NoneType)"),
    (dict(selected_layers=[], max_activations=True),
     "Argument 'max_activations' has incorrect type (expected int, got bool)"),
])
def test_constructor_argument_types(arguments, message):
    with pytest.raises(TypeError) as caught:
        EmpiricalRankEstimator4Bit(nn.Linear(1, 1), **arguments)
    assert str(caught.value) == message


def test_construction_stores_the_arguments_and_nothing_else():
    model = nn.Linear(1, 1)
    layers = []
    estimator = EmpiricalRankEstimator4Bit(model, layers)
    assert vars(estimator) == {"model": model, "selected_layers": layers, "min_rank": 4, "max_rank": 128,
                               "max_activations": 10000, "accum_dtype": torch.float32, "online_stats": {},
                               "hooks": []}
    estimator.register_hooks()
    assert estimator.hooks == []


# ---------------------------------------------------------------------------
# Estimation pass and rank estimate

LLAMA_LAYERS = ["model.layers.1.mlp.down_proj", "model.layers.0.self_attn.q_proj", "model.layers.0.mlp.up_proj"]


def test_pass_on_a_real_model_matches_float64_statistics(tiny_llama, llama_batches):
    model, _ = tiny_llama
    modules = dict(model.named_modules())
    captured = {path: [] for path in LLAMA_LAYERS}
    handles = [modules[path].register_forward_hook(
        lambda module, args, output, path=path: captured[path].append(output.detach().reshape(-1, output.shape[-1])))
        for path in LLAMA_LAYERS]
    with torch.no_grad():
        for batch in llama_batches:
            model(**batch)
    for handle in handles:
        handle.remove()

    estimator = EmpiricalRankEstimator4Bit(model, list(LLAMA_LAYERS))
    estimator.process_data(llama_batches, num_samples=len(llama_batches))
    assert estimator.hooks == [] and all(not modules[path]._forward_hooks for path in LLAMA_LAYERS)
    # Records are made in the order of the layers' first forward call.
    assert list(estimator.online_stats) == ["model.layers.0.self_attn.q_proj", "model.layers.0.mlp.up_proj",
                                            "model.layers.1.mlp.down_proj"]
    for path in LLAMA_LAYERS:
        rows = torch.cat(captured[path]).double().numpy()
        record = estimator.online_stats[path]
        assert record["count"] == rows.shape[0]
        np.testing.assert_allclose(record["mean"].numpy(), rows.mean(axis=0), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(record["M2_diag"].numpy() / (record["count"] - 1), np.var(rows, axis=0, ddof=1),
                                   rtol=1e-4, atol=1e-7)

    estimate = estimator.estimate_rank()
    assert list(estimate) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers",
                              "layers"]
    assert list(estimate["layers"]) == list(estimator.online_stats)
    ranks = [layer["recommended_rank"] for layer in estimate["layers"].values()]
    ratios = [layer["effective_dim_ratio"] for layer in estimate["layers"].values()]
    assert estimate["recommended_rank"] == int(np.median(ranks)) and type(estimate["recommended_rank"]) is int
    assert estimate["avg_dim_ratio"] == pytest.approx(sum(ratios) / 3)
    assert (estimate["max_dim_ratio"], estimate["min_dim_ratio"]) == (max(ratios), min(ratios))
    assert type(estimate["avg_dim_ratio"]) is float and estimate["num_layers"] == 2
    assert estimator.estimate_rank() == estimate


def test_two_passes_accumulate(tiny_llama, llama_batches):
    model, _ = tiny_llama
    estimator = EmpiricalRankEstimator4Bit(model, ["lm_head"])
    estimator.process_data(llama_batches, 1)
    first = estimator.online_stats["lm_head"]["count"]
    estimator.process_data(llama_batches, 1)
    assert estimator.online_stats["lm_head"]["count"] == 2 * first


class FixedAnalysis(EmpiricalRankEstimator4Bit):
    """Answers each record's analysis from the record itself, so the summaries can be checked alone."""

    def _analyze_online_stats(self, stats, eps=1e-8):
        return stats["analysis"]


def analysis(rank, ratio=0.5):
    return {"recommended_rank": rank, "effective_dim_ratio": ratio}


@pytest.mark.parametrize("ranks, median", [([8, 13], 10), ([4, 5, 6], 5), ([4, 5, 6, 7], 5), ([7], 7)])
def test_estimate_median_is_truncated(ranks, median):
    estimator = FixedAnalysis(nn.Linear(1, 1), [])
    estimator.online_stats.update({f"l{i}": {"analysis": analysis(rank)} for i, rank in enumerate(ranks)})
    estimate = estimator.estimate_rank()
    assert estimate["recommended_rank"] == median and estimate["num_layers"] == len(ranks) - 1


def test_estimate_summaries_and_skipped_layers(recorded_progress):
    made = recorded_progress(keelspan)
    estimator = FixedAnalysis(nn.Linear(1, 1), [])
    estimator.online_stats.update({"a": {"analysis": analysis(4, 0.25)}, "b": {"analysis": None},
                                   "c": {"analysis": analysis(6, 0.75)}})
    estimate = estimator.estimate_rank()
    assert {key: estimate[key] for key in ("avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers")} == {
        "avg_dim_ratio": 0.5, "max_dim_ratio": 0.75, "min_dim_ratio": 0.25, "num_layers": 1}
    assert list(estimate["layers"]) == ["a", "c"]
    (task,) = made[0].tasks
    assert (task.description, task.total, task.completed) == ("[cyan]Compute effective adapter size...", 3, 3)


def test_estimate_without_results_logs_and_returns_empty(caplog):
    estimator = EmpiricalRankEstimator4Bit(nn.Linear(1, 1), [])
    estimator.online_stats.update({"a": {"count": 1}, "b": {"count": 0}})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert estimator.estimate_rank() == {}
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Not enough samples for analysis."), ("WARNING", "Not enough samples for analysis."),
        ("ERROR", "No valid layer results found for rank estimation.")]


@pytest.mark.parametrize("loader_length, num_samples, processed, drawn", [
    (10, 3, 3, 4), (2, 5, 2, 2), (4, 0, 0, 1), (0, 3, 0, 0)])
def test_batch_budget(recorded_progress, counting_loader, loader_length, num_samples, processed, drawn):
    made = recorded_progress(keelspan)
    calls = []

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 3)

        def forward(self, x, words):
            calls.append((torch.is_grad_enabled(), words))
            return self.layer(x)

    words = ["kept", "as", "is"]
    loader = counting_loader(lambda index: {"x": torch.ones(2, 2), "words": words}, loader_length)
    estimator = EmpiricalRankEstimator4Bit(Model(), ["layer"])
    estimator.process_data(loader, num_samples)
    assert calls == [(False, words)] * processed and loader.drawn == drawn
    assert estimator.hooks == []
    (task,) = made[0].tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Collecting activation patterns...", num_samples, processed)


def test_batch_tensors_move_in_place_to_the_device_of_the_first_parameter():
    # The meta device stands in for a GPU: a second device that runs the
    # forward pass without one.
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 3, device="meta")

        def forward(self, x, words):
            return self.layer(x)

    words = ["kept", "as", "is"]
    batch = {"x": torch.ones(4, 2), "words": words}
    estimator = EmpiricalRankEstimator4Bit(Model(), ["layer"])
    estimator.process_data([batch], 1)
    assert batch["x"].device.type == "meta" and batch["words"] is words
    record = estimator.online_stats["layer"]
    assert record["count"] == 4 and record["mean"].device.type == "meta"


def test_a_batch_that_is_not_a_mapping_is_logged_and_raised(caplog):
    model = nn.Sequential(nn.Linear(1, 1))
    estimator = EmpiricalRankEstimator4Bit(model, ["0"])
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(AttributeError):
        estimator.process_data([[torch.ones(1, 1)]], 1)
    assert [r.getMessage() for r in caplog.records] == [
        "Error during data processing: 'list' object has no attribute 'items'"]
    assert estimator.hooks == [] and not model[0]._forward_hooks


def test_num_samples_must_be_an_integer():
    model = nn.Sequential(nn.Linear(1, 1))
    estimator = EmpiricalRankEstimator4Bit(model, ["0"])
    with pytest.raises(TypeError, match="Argument 'num_samples' has incorrect type"):
        estimator.process_data([], 1.0)
    assert not model[0]._forward_hooks


class CountingNoGrad(torch.no_grad):
    """The library's no-grad mode under another class: the hooks then take their Python road."""

    entered = 0

    def __enter__(self):
        CountingNoGrad.entered += 1
        return super().__enter__()


@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float64])
def test_both_hook_roads_keep_the_same_records(monkeypatch, require_aten_road, python_detach_calls, accum_dtype):
    require_aten_road(keelspan)
    generator = torch.Generator().manual_seed(11)
    outputs = [torch.randn(rows, 5, 3, generator=generator) for rows in (2, 7, 1, 9, 4)]

    def records():
        model = Holder()
        estimator = estimator_on(model, max_activations=60, accum_dtype=accum_dtype)
        estimator.register_hooks()
        torch.manual_seed(0)  # the same rows are drawn where the bound is crossed
        for output in outputs:
            model.layer(output)
        estimator.remove_hooks()
        return estimator.online_stats["layer"]

    native = records()
    assert python_detach_calls == []  # every output went the direct ATen road
    CountingNoGrad.entered = 0
    monkeypatch.setattr(keelspan.torch, "no_grad", CountingNoGrad)
    python = records()
    assert CountingNoGrad.entered == len(python_detach_calls) == len(outputs)
    assert native["count"] == python["count"] == 60
    for key in ("mean", "M2_diag"):
        assert native[key].dtype == python[key].dtype == accum_dtype
        assert torch.equal(native[key], python[key])


def test_an_overridden_update_is_honoured_by_the_hook():
    seen = []

    class Recording(EmpiricalRankEstimator4Bit):
        def _update_online_stats(self, layer_name, x):
            seen.append((layer_name, tuple(x.shape), x.dtype))
            super()._update_online_stats(layer_name, x)

    model = Holder()
    estimator = Recording(model, ["layer"])
    estimator.register_hooks()
    model.layer(torch.ones(3, 4, dtype=torch.float64))
    assert seen == [("layer", (3, 4), torch.float32)] and estimator.online_stats["layer"]["count"] == 3
    estimator.remove_hooks()


def test_a_tensor_subclass_output_is_captured():
    class Marked(torch.Tensor):
        pass

    model = Holder()
    estimator = estimator_on(model)
    estimator.register_hooks()
    model.layer(torch.arange(6.0).reshape(3, 2).as_subclass(Marked))
    assert estimator.online_stats["layer"]["mean"].tolist() == [2.0, 3.0]
    estimator.remove_hooks()


def test_a_torch_function_mode_sees_the_capture():
    from torch.overrides import TorchFunctionMode

    class Recording(TorchFunctionMode):
        def __init__(self):
            super().__init__()
            self.names = []

        def __torch_function__(self, func, types, args=(), kwargs=None):
            self.names.append(getattr(func, "__name__", str(func)))
            return func(*args, **(kwargs or {}))

    model = Holder()
    estimator = estimator_on(model)
    estimator.register_hooks()
    with Recording() as mode:
        model.layer(torch.ones(3, 2))
    estimator.remove_hooks()
    assert "mean" in mode.names and estimator.online_stats["layer"]["count"] == 3
