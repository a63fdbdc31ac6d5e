"""The forward-only scorer: its three metrics against closed-form values, the
capture hooks, the data pass and the scores, on small modules and on a real
tiny Llama model."""
import logging
import math

import numpy as np
import pytest
import torch
from torch import nn

from quelvar_sdk.fast.train.layer_scorer import vorlane
from quelvar_sdk.fast.train.layer_scorer.vorlane import ForwardOnlyLayerSelector

LOGGER = vorlane.__name__


class Attending(nn.Module):
    """Returns (its input transformed, the attention weights it was given)."""

    def __init__(self, sign=1.0):
        super().__init__()
        self.sign = sign

    def forward(self, hidden, weights):
        return (hidden * self.sign, weights)


class Host(nn.Module):
    def __init__(self, sign=1.0):
        super().__init__()
        self.attn = Attending(sign)
        self.plain = nn.Linear(4, 4)
        self.widen = nn.Linear(4, 6)

    def forward(self, hidden, weights, skip_plain=False, **extra):
        self.extra = extra
        self.attn(hidden, weights)
        if not skip_plain:
            self.plain(hidden)
        return self.widen(hidden)


def scored_once(model, layers, **batch):
    scorer = ForwardOnlyLayerSelector(model, layers)
    scorer.register_hooks()
    scorer.process_batch(batch, torch.device("cpu"))
    scorer.remove_hooks()
    return scorer


def uniform_attention(keys):
    return torch.full((2, 3, 5, keys), 1.0 / keys)


@pytest.mark.parametrize("sign, cosine", [(1.0, 0.0), (-1.0, 2.0)])
def test_cosine_metric_of_same_and_opposite_outputs(sign, cosine):
    scorer = scored_once(Host(sign), ["attn"], hidden=torch.randn(2, 3, 4), weights=uniform_attention(2))
    assert scorer.compute_cosine_metric("attn") == pytest.approx(cosine, abs=1e-6)


def test_cosine_metric_compares_the_leading_columns_when_widths_differ():
    hidden = torch.randn(3, 4)
    scorer = scored_once(Host(), ["widen"], hidden=hidden, weights=uniform_attention(2))
    captured = scorer.layer_activations["widen"]
    inp, out = captured["input"].double().numpy(), captured["output"].double().numpy()[:, :4]
    cosines = (inp * out).sum(1) / (np.linalg.norm(inp, axis=1) * np.linalg.norm(out, axis=1))
    assert scorer.compute_cosine_metric("widen") == pytest.approx(1.0 - cosines.mean(), rel=1e-5)


@pytest.mark.parametrize("weights, metric", [
    (torch.nn.functional.one_hot(torch.zeros(2, 3, 5, dtype=torch.long), 4).float(), 1.0),
    (uniform_attention(4), 0.0),
    (torch.ones(2, 3, 5, 1), 1.0),  # one key: no entropy to normalise by
])
def test_attention_entropy_metric(weights, metric):
    scorer = scored_once(Host(), ["attn"], hidden=torch.randn(2, 3, 4), weights=weights)
    assert scorer.layer_attentions["attn"] is weights
    assert scorer.compute_attention_entropy("attn") == pytest.approx(metric, abs=1e-6)


def test_attention_entropy_of_mixed_distributions_against_numpy():
    weights = torch.softmax(torch.randn(2, 3, 5, 7), dim=-1)
    scorer = scored_once(Host(), ["attn"], hidden=torch.randn(2, 3, 4), weights=weights)
    p = weights.double().numpy()
    entropy = -(p * np.log(p + 1e-9)).sum(-1).mean()
    assert scorer.compute_attention_entropy("attn") == pytest.approx(1.0 - entropy / math.log(7), rel=1e-5)


@pytest.mark.parametrize("magnitude", [0.0, 0.5, 3.0])
def test_noise_sensitivity_is_relative_to_the_output_magnitude(magnitude):
    scorer = ForwardOnlyLayerSelector(nn.Linear(1, 1), ["layer"])
    scorer.layer_activations["layer"] = {"input": torch.zeros(1, 1),
                                         "output": torch.full((400, 500), magnitude)}
    # The mean absolute value of N(0, s^2) noise is s * sqrt(2 / pi).
    expected = 0.01 * math.sqrt(2 / math.pi) / (magnitude + 1e-6)
    assert scorer.compute_noise_sensitivity("layer") == pytest.approx(expected, rel=0.02)
    assert scorer.layer_activations["layer"]["output"].unique().tolist() == [magnitude]


def test_noise_sensitivity_follows_the_default_generator():
    scorer = ForwardOnlyLayerSelector(nn.Linear(1, 1), ["layer"])
    scorer.layer_activations["layer"] = {"input": torch.zeros(1, 1), "output": torch.randn(4, 4)}
    torch.manual_seed(5)
    first = scorer.compute_noise_sensitivity("layer")
    second = scorer.compute_noise_sensitivity("layer")
    torch.manual_seed(5)
    assert first != second and scorer.compute_noise_sensitivity("layer") == first


def test_metrics_without_captures_are_zero_and_layer_name_is_text():
    scorer = ForwardOnlyLayerSelector(nn.Linear(1, 1), ["layer"])
    assert (scorer.compute_cosine_metric("layer"), scorer.compute_attention_entropy("layer"),
            scorer.compute_noise_sensitivity("layer")) == (0.0, 0.0, 0.0)
    with pytest.raises(TypeError, match=r"Argument 'layer_name' has incorrect type \(expected str, got int\)"):
        scorer.compute_cosine_metric(1)


def test_process_batch_adds_the_weighted_sum_and_moves_only_top_level_tensors():
    model = Host()
    scorer = ForwardOnlyLayerSelector(model, ["attn", "plain"])
    scorer.alpha, scorer.beta, scorer.gamma = 1.0, 10.0, 0.0
    scorer.register_hooks()
    listed = [torch.ones(1)]
    batch = {"hidden": torch.randn(2, 3, 4), "weights": uniform_attention(1), "listed": listed, "number": 3}
    scorer.process_batch(batch, torch.device("cpu"))
    assert model.extra["listed"] is listed and model.extra["number"] == 3
    cosine = scorer.compute_cosine_metric("attn")
    assert scorer.metric_accum["attn"] == pytest.approx(cosine + 10.0)
    assert scorer.metric_counts == {"attn": 1, "plain": 1}
    scorer.remove_hooks()


def test_a_layer_the_forward_pass_skips_still_counts():
    model = Host()
    scorer = ForwardOnlyLayerSelector(model, ["plain"])
    batches = [{"hidden": torch.randn(2, 4), "weights": uniform_attention(2)},
               {"hidden": torch.randn(2, 4), "weights": uniform_attention(2), "skip_plain": True}]
    scorer.process_data(batches[:1], 1)
    first = scorer.metric_accum["plain"]
    scorer.process_data(batches[1:], 1)
    assert scorer.metric_counts["plain"] == 2
    assert scorer.compute_scores() == {"plain": {"sensitivity": pytest.approx(first / 2)}}
    # The captures of the last batch stay; the skipped layer has none.
    assert "plain" not in scorer.layer_activations


def test_a_layer_listed_twice_is_hooked_and_scored_twice():
    model = Host()
    scorer = ForwardOnlyLayerSelector(model, ["plain", "plain"])
    assert list(scorer.metric_accum) == ["plain"]
    scorer.register_hooks()
    assert len(scorer.hooks) == 2
    scorer.process_batch({"hidden": torch.randn(2, 4), "weights": uniform_attention(2)}, torch.device("cpu"))
    assert scorer.metric_counts["plain"] == 2
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and not model.plain._forward_hooks


def test_captures_are_detached_and_converted():
    model = Host()
    scorer = ForwardOnlyLayerSelector(model, ["widen", "attn"], accum_dtype=torch.float64)
    scorer.register_hooks()
    model(torch.randn(2, 4, requires_grad=True), uniform_attention(2))
    scorer.remove_hooks()
    for capture in (scorer.layer_activations["widen"]["input"], scorer.layer_activations["widen"]["output"]):
        assert capture.dtype == torch.float64 and not capture.requires_grad
    assert scorer.layer_attentions["widen"] is None


def test_a_layer_called_with_keywords_only_fails_in_its_hook(caplog):
    class KeywordCaller(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 2)

        def forward(self, x):
            return self.layer(input=x)

    model = KeywordCaller()
    scorer = ForwardOnlyLayerSelector(model, ["layer"])
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(IndexError):
        scorer.process_data([{"x": torch.ones(1, 2)}], 1)
    assert caplog.records[0].getMessage().startswith("Error during processing: ")
    assert scorer.hooks == []


def test_an_error_in_the_second_batch(caplog):
    class Failing(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 2)
            self.calls = 0

        def forward(self, x):
            self.calls += 1
            if self.calls == 2:
                raise RuntimeError("second batch refused")
            return self.layer(x)

    scorer = ForwardOnlyLayerSelector(Failing(), ["layer"])
    batches = [{"x": torch.randn(3, 2)}, {"x": torch.randn(3, 2)}]
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(RuntimeError) as caught:
        scorer.process_data(batches, 2)
    assert str(caught.value) == "second batch refused"
    assert [r.getMessage() for r in caplog.records] == ["Error during processing: second batch refused"]
    assert scorer.hooks == [] and scorer.metric_counts == {"layer": 1}


def test_a_model_without_parameters(caplog):
    model = nn.Sequential(nn.ReLU())
    scorer = ForwardOnlyLayerSelector(model, ["0"])
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(StopIteration):
        scorer.process_data([{"input": torch.ones(1)}], 1)
    assert caplog.records == [] and len(scorer.hooks) == 1
    scorer.remove_hooks()


@pytest.mark.parametrize("loader_length, num_samples, processed, drawn", [
    (10, 3, 3, 4), (2, 5, 2, 2), (4, 0, 0, 1), (0, 3, 0, 0)])
def test_batch_budget(recorded_progress, counting_loader, loader_length, num_samples, processed, drawn):
    made = recorded_progress(vorlane)
    model = nn.Sequential(nn.Linear(2, 2))
    loader = counting_loader(lambda index: {"input": torch.ones(1, 2)}, loader_length)
    scorer = ForwardOnlyLayerSelector(model, ["0"])
    scorer.process_data(loader, num_samples)
    assert scorer.metric_counts == {"0": processed} and loader.drawn == drawn
    assert scorer.hooks == [] and not model[0]._forward_hooks
    (task,) = made[0].tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Computing layer importance metrics...", num_samples, processed)


def test_real_model_scores_every_selected_layer(tiny_llama, llama_batches, caplog):
    model, _ = tiny_llama
    layers = ["model.layers.0.self_attn.q_proj", "model.layers.1.mlp.down_proj", "model.layers.9.mlp.up_proj",
              "model.layers.0.mlp"]
    scorer = ForwardOnlyLayerSelector(model, layers, batch_size=4)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        scorer.process_data(llama_batches, num_samples=2)
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "Error registering hook for model.layers.9.mlp.up_proj"]
    scores = scorer.compute_scores()
    assert list(scores) == layers
    assert scores["model.layers.9.mlp.up_proj"] == {"sensitivity": 0.0}
    assert scorer.metric_counts == {path: 2 for path in layers}
    for path in layers[:2] + layers[3:]:
        assert math.isfinite(scores[path]["sensitivity"]) and scores[path]["sensitivity"] > 0
    # A whole block is hooked like a single layer.
    assert scorer.layer_activations["model.layers.0.mlp"]["output"].shape[-1] == model.config.hidden_size
    scorer.process_data(llama_batches, num_samples=1)
    assert scorer.metric_counts["model.layers.0.self_attn.q_proj"] == 3


@pytest.mark.parametrize("arguments, message", [
    (dict(selected_layers=("a",)), "Argument 'selected_layers' has incorrect type (expected list, got tuple)"),
    (dict(selected_layers=[], batch_size=True), "Argument 'batch_size' has incorrect type (expected int, got bool)"),
])
def test_constructor_argument_types(arguments, message):
    with pytest.raises(TypeError) as caught:
        ForwardOnlyLayerSelector(nn.Linear(1, 1), **arguments)
    assert str(caught.value) == message


def test_construction_state():
    model, layers = nn.Linear(1, 1), ["a", "b", "a"]
    scorer = ForwardOnlyLayerSelector(model, layers)
    assert list(vars(scorer)) == ["model", "selected_layers", "batch_size", "accum_dtype", "metric_accum",
                                  "metric_counts", "layer_activations", "layer_attentions", "hooks", "noise_std",
                                  "alpha", "beta", "gamma"]
    assert scorer.selected_layers is layers and scorer.metric_accum == {"a": 0.0, "b": 0.0}
    assert (scorer.noise_std, scorer.alpha, scorer.beta, scorer.gamma) == (0.01, 0.5, 0.3, 0.2)
    assert scorer.compute_scores() == {"a": {"sensitivity": 0.0}, "b": {"sensitivity": 0.0}}
    assert ForwardOnlyLayerSelector(model, []).compute_scores() == {}
