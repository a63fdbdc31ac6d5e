"""The parameter-magnitude scorer: worked numbers, NumPy oracles over whole
blocks, the loader walk and the argument rules."""
import numpy as np
import pytest
import torch
from torch import nn

from quelvar_sdk.fast.train.layer_scorer import magnitude
from quelvar_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude


def worked_linear():
    layer = nn.Linear(2, 1)
    with torch.no_grad():
        layer.weight.copy_(torch.tensor([[4.0, -4.0]]))
        layer.bias.fill_(7.0)
    return layer


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = worked_linear()
        self.act = nn.ReLU()
        self.block = nn.Sequential(nn.Linear(3, 5), nn.LayerNorm(5))


def test_worked_numbers_and_modules_without_parameters():
    scorer = LayerScorerParamMagnitude(Net(), ["first", "act"])
    assert scorer.compute_scores() == {"first": {"l2_norm": 9.0, "mean_abs": 5.0},
                                       "act": {"l2_norm": 0.0, "mean_abs": 0.0}}


def test_a_block_counts_every_parameter_below_it(tiny_llama):
    model, _ = tiny_llama
    paths = ["model.layers.0.mlp", "model.layers.1.self_attn.q_proj"]
    scores = LayerScorerParamMagnitude(model, paths).compute_scores()
    modules = dict(model.named_modules())
    for path in paths:
        values = np.concatenate([p.detach().double().numpy().ravel() for p in modules[path].parameters()])
        assert scores[path]["l2_norm"] == pytest.approx(np.linalg.norm(values), rel=1e-5)
        assert scores[path]["mean_abs"] == pytest.approx(np.abs(values).mean(), rel=1e-5)
        assert list(scores[path]) == ["l2_norm", "mean_abs"]


def test_order_repeats_and_changes_between_calls():
    model = Net()
    layers = ["block", "first", "block"]
    scorer = LayerScorerParamMagnitude(model, layers)
    before = scorer.compute_scores()
    assert list(before) == ["block", "first"]
    with torch.no_grad():
        model.first.bias.fill_(-7.0)
    assert scorer.compute_scores()["first"] == {"l2_norm": 9.0, "mean_abs": 5.0}
    with torch.no_grad():
        model.first.bias.fill_(0.0)
    assert scorer.compute_scores()["first"]["l2_norm"] == pytest.approx(32 ** 0.5)
    assert LayerScorerParamMagnitude(model, []).compute_scores() == {}
    assert scorer.param_stats == {}


@pytest.mark.parametrize("path, message", [
    ("missing", "'Net' object has no attribute 'missing'"),
    ("first.weight", "'Parameter' object has no attribute 'parameters'"),
    ("", "'Net' object has no attribute ''"),
])
def test_unresolvable_paths_fail_the_whole_result(path, message):
    with pytest.raises(AttributeError) as caught:
        LayerScorerParamMagnitude(Net(), ["first", path]).compute_scores()
    assert str(caught.value) == message


@pytest.mark.parametrize("loader_length, num_samples, advanced, drawn", [
    (10, 3, 3, 4), (2, 3, 2, 2), (5, 0, 0, 1), (5, -1, 0, 1), (0, 3, 0, 0)])
def test_process_data_walks_the_loader(recorded_progress, counting_loader, loader_length, num_samples, advanced,
                                       drawn):
    made = recorded_progress(magnitude)
    loader = counting_loader(lambda index: object(), loader_length)
    scorer = LayerScorerParamMagnitude(Net(), ["first"])
    before = dict(vars(scorer))
    scorer.process_data(loader, num_samples)
    assert loader.drawn == drawn and vars(scorer) == before
    (task,) = made[0].tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Processing (param-based, no actual forward pass)...", num_samples, advanced)


def test_hook_operations_do_nothing():
    model = Net()
    scorer = LayerScorerParamMagnitude(model, ["first"])
    assert scorer.register_hooks() is None and scorer.remove_hooks() is None and scorer.register_hooks() is None
    assert not model.first._forward_hooks and not model.first._backward_hooks


@pytest.mark.parametrize("arguments, error, message", [
    (dict(selected_layers=("a",), eps="x"), TypeError, "must be real number, not str"),
    (dict(selected_layers=["a"], eps=None), TypeError, "must be real number, not NoneType"),
    (dict(selected_layers=("a",)), TypeError, "Argument 'selected_layers' has incorrect type (expected list, got tuple)"),
    (dict(selected_layers=type("Listed", (list,), {})()), TypeError,
     "Argument 'selected_layers' has incorrect type (expected list, got Listed)"),
    (dict(selected_layers=[], batch_size=True), TypeError,
     "Argument 'batch_size' has incorrect type (expected int, got bool)"),
])
def test_constructor_argument_rules(arguments, error, message):
    with pytest.raises(error) as caught:
        LayerScorerParamMagnitude(Net(), **arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("num_samples", [3.0, True])
def test_num_samples_must_be_an_integer(recorded_progress, num_samples):
    made = recorded_progress(magnitude)
    with pytest.raises(TypeError, match="Argument 'num_samples' has incorrect type"):
        LayerScorerParamMagnitude(Net(), []).process_data([], num_samples)
    assert made == []


def test_construction_state():
    model, layers = Net(), ["first"]
    scorer = LayerScorerParamMagnitude(model, layers, eps=0)
    assert vars(scorer) == {"model": model, "selected_layers": layers, "batch_size": 1, "eps": 0.0,
                            "param_stats": {}}
    assert type(scorer.eps) is float and scorer.selected_layers is layers
    assert LayerScorerParamMagnitude(model, layers).eps == 1e-8
