"""The output-gradient scorer on a real tiny Llama model and on small modules,
with autograd as the oracle for what the backward hooks must accumulate."""
import logging

import pytest
import torch
from torch import nn

from quelvar_sdk.fast.train.layer_scorer import gradient
from quelvar_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook is firing")

LLAMA_LAYERS = [
    "model.layers.0.self_attn.q_proj",
    "model.layers.0.mlp.down_proj",
    "model.layers.1.self_attn.o_proj",
    "lm_head",
]


def autograd_output_statistics(model, batches, layer_paths):
    """Sum of squared output gradients and their count per layer, from torch.autograd.grad."""
    modules = dict(model.named_modules())
    totals = {path: [0.0, 0] for path in layer_paths}
    for batch in batches:
        outputs = {}
        handles = [modules[path].register_forward_hook(
            lambda module, args, output, path=path: outputs.__setitem__(path, output)) for path in layer_paths]
        try:
            loss = model(**batch).loss
        finally:
            for handle in handles:
                handle.remove()
        grads = torch.autograd.grad(loss, [outputs[path] for path in layer_paths])
        for path, grad in zip(layer_paths, grads):
            totals[path][0] += grad.double().pow(2).sum().item()
            totals[path][1] += grad.numel()
    return totals


def test_sensitivity_is_the_mean_squared_output_gradient(tiny_llama, llama_batches):
    model, _ = tiny_llama
    expected = autograd_output_statistics(model, llama_batches, LLAMA_LAYERS)

    scorer = LayerOutputSensitivity(model, list(LLAMA_LAYERS))
    scorer.process_data(llama_batches, num_samples=len(llama_batches))
    scores = scorer.compute_scores()

    for path in LLAMA_LAYERS:
        record = scorer.gradient_stats[path]
        assert record["count"] == expected[path][1]
        assert record["sum_sq_grad"].dtype == torch.float32 and record["sum_sq_grad"].dim() == 0
        assert record["sum_sq_grad"].item() == pytest.approx(expected[path][0], rel=1e-4)
        assert scores[path] == {"sensitivity": pytest.approx(expected[path][0] / expected[path][1], rel=1e-4)}
        assert type(scores[path]["sensitivity"]) is float
    # Records are made as gradients first arrive: the layers nearest the loss come first.
    assert list(scores) == ["lm_head", "model.layers.1.self_attn.o_proj", "model.layers.0.mlp.down_proj",
                            "model.layers.0.self_attn.q_proj"]
    assert scorer.hooks == []
    assert all(not dict(model.named_modules())[path]._backward_hooks for path in LLAMA_LAYERS)
    # The parameter gradients stay on the model for the caller to release.
    assert model.lm_head.weight.grad is not None


def test_two_passes_add_up_and_keep_the_sensitivity(tiny_llama, llama_batches):
    model, _ = tiny_llama
    scorer = LayerOutputSensitivity(model, ["lm_head"])
    scorer.process_data(llama_batches, 2)
    first = scorer.compute_scores()
    count, total = scorer.gradient_stats["lm_head"]["count"], scorer.gradient_stats["lm_head"]["sum_sq_grad"].item()
    scorer.remove_hooks()
    assert scorer.compute_scores() == first
    scorer.process_data(llama_batches, 2)
    assert scorer.gradient_stats["lm_head"]["count"] == 2 * count
    assert scorer.gradient_stats["lm_head"]["sum_sq_grad"].item() == pytest.approx(2 * total, rel=1e-5)
    assert scorer.compute_scores()["lm_head"]["sensitivity"] == pytest.approx(first["lm_head"]["sensitivity"], rel=1e-5)


class ScaledOutput(nn.Module):
    """loss = sum(scale * layer(x)): every output gradient entry equals `scale`."""

    def __init__(self, scale):
        super().__init__()
        self.layer = nn.Linear(3, 4)
        self.scale = scale

    def forward(self, x):
        return (self.layer(x).sum() * self.scale,)


@pytest.mark.parametrize("scale, sensitivity", [
    (300.0, float("inf")),   # 300**2 lies beyond the half-precision range
    (1e-4, 0.0),             # (1e-4)**2 rounds to zero in half precision
    (0.5, 0.25),
])
def test_half_precision_accumulation(scale, sensitivity):
    scorer = LayerOutputSensitivity(ScaledOutput(scale), ["layer"], accum_dtype=torch.float16)
    scorer.process_data([{"x": torch.ones(2, 3)}], 1)
    assert scorer.gradient_stats["layer"]["count"] == 8
    assert scorer.gradient_stats["layer"]["sum_sq_grad"].dtype == torch.float16
    assert scorer.compute_scores() == {"layer": {"sensitivity": sensitivity}}


def test_tuple_output_uses_its_first_element_and_other_values_pass_unchanged():
    seen = {}

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(3, 1)

        def forward(self, x, note, extra):
            seen.update(note=note, extra=extra)
            return (self.layer(x).sum(), "second")

    extra = [torch.zeros(1)]
    scorer = LayerOutputSensitivity(Model(), ["layer"])
    scorer.process_data([{"x": torch.ones(2, 3), "note": "text", "extra": extra}], 1)
    assert seen["note"] == "text" and seen["extra"] is extra
    assert scorer.compute_scores() == {"layer": {"sensitivity": 1.0}}


@pytest.mark.parametrize("loader_length, num_samples, processed, drawn", [
    (10, 3, 3, 4),
    (2, 5, 2, 2),
    (4, 0, 0, 1),
    (4, -2, 0, 1),
    (0, 3, 0, 0),
])
def test_batch_budget(recorded_progress, counting_loader, loader_length, num_samples, processed, drawn):
    made = recorded_progress(gradient)
    model = ScaledOutput(1.0)
    calls = []
    model.register_forward_pre_hook(lambda module, args: calls.append(1))
    loader = counting_loader(lambda index: {"x": torch.ones(1, 3)}, loader_length)
    scorer = LayerOutputSensitivity(model, ["layer"])
    scorer.process_data(loader, num_samples)
    assert len(calls) == processed and loader.drawn == drawn
    assert scorer.hooks == [] and not model.layer._backward_hooks
    (task,) = made[0].tasks
    assert task.description == "[cyan]Computing output sensitivities..."
    assert (task.total, task.completed) == (num_samples, processed)
    assert [type(column).__name__ for column in made[0].columns_given] == [
        "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert made[0].columns_given[0].text_format == "[progress.description]{task.description}"
    assert made[0].options_given == {}
    assert ("layer" in scorer.gradient_stats) == (processed > 0)


class FailsOnSecondBatch(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(3, 1)
        self.calls = 0
        self.raised = []

    def forward(self, x):
        self.calls += 1
        if self.calls == 2:
            self.raised.append(ValueError("second batch refused"))
            raise self.raised[-1]
        return (self.layer(x).sum(),)


def test_an_error_in_the_pass_is_logged_once_and_raised_unchanged(caplog):
    model = FailsOnSecondBatch()
    scorer = LayerOutputSensitivity(model, ["layer"])
    with caplog.at_level(logging.ERROR, logger=gradient.__name__):
        with pytest.raises(ValueError) as caught:
            scorer.process_data([{"x": torch.ones(1, 3)}] * 3, 3)
    assert [record.getMessage() for record in caplog.records] == ["Error during processing: second batch refused"]
    # The model's own error object, with no other error on the way and its traceback ending where it was raised.
    (raised,) = model.raised
    assert caught.value is raised and raised.__context__ is None
    assert caught.traceback[-1].name == "forward"
    assert scorer.hooks == [] and not model.layer._backward_hooks
    assert scorer.compute_scores() == {"layer": {"sensitivity": 1.0}}


@pytest.mark.parametrize("output, error", [
    ({"loss": torch.tensor(1.0)}, KeyError),        # a plain mapping has no attribute `loss`
    (type("Out", (), {"loss": None}), AttributeError),
    ((torch.ones(2, requires_grad=True) * 2,), RuntimeError),  # backward on more than one element
])
def test_unusable_losses_fail_the_pass(caplog, output, error):
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(1, 1)

        def forward(self, x):
            return output

    scorer = LayerOutputSensitivity(Model(), ["layer"])
    with caplog.at_level(logging.ERROR, logger=gradient.__name__), pytest.raises(error):
        scorer.process_data([{"x": torch.ones(1, 1)}], 1)
    assert len(caplog.records) == 1 and caplog.records[0].getMessage().startswith("Error during processing: ")
    assert scorer.hooks == []


def test_a_batch_that_is_not_a_mapping_fails_at_items(caplog):
    scorer = LayerOutputSensitivity(ScaledOutput(1.0), ["layer"])
    with caplog.at_level(logging.ERROR, logger=gradient.__name__), pytest.raises(AttributeError):
        scorer.process_data([(torch.ones(1, 3),)], 1)
    assert caplog.records[0].getMessage() == "Error during processing: 'tuple' object has no attribute 'items'"
    assert scorer.hooks == []


class TwoLayers(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer1 = nn.Linear(3, 4)
        self.layer2 = nn.Linear(4, 1)
        self.blocks = nn.ModuleList([nn.Linear(1, 1)])

    def forward(self, x):
        return (self.blocks[0](self.layer2(self.layer1(x))).sum(),)


def test_register_hooks_logs_and_skips_what_does_not_resolve(caplog):
    model = TwoLayers()
    scorer = LayerOutputSensitivity(model, ["layer1", "layer3", "layer1.weight", "blocks.0"])
    with caplog.at_level(logging.ERROR, logger=gradient.__name__):
        scorer.register_hooks()
    assert [record.getMessage() for record in caplog.records] == [
        "Error registering hook for layer3: 'TwoLayers' object has no attribute 'layer3'",
        "Error registering hook for layer1.weight: 'Parameter' object has no attribute 'register_full_backward_hook'",
    ]
    assert len(scorer.hooks) == 2
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and not model.layer1._backward_hooks and not model.blocks[0]._backward_hooks


def test_a_path_that_is_not_text_stops_registration():
    model = TwoLayers()
    scorer = LayerOutputSensitivity(model, ["layer1", 7, "layer2"])
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        scorer.register_hooks()
    assert len(scorer.hooks) == 1 and model.layer1._backward_hooks and not model.layer2._backward_hooks


def test_hooks_registered_twice_record_every_backward_twice():
    model = TwoLayers()
    single = LayerOutputSensitivity(model, ["layer2"])
    single.process_data([{"x": torch.ones(2, 3)}], 1)
    double = LayerOutputSensitivity(model, ["layer2", "layer2"])
    double.register_hooks()
    assert len(double.hooks) == 2
    double.process_data([{"x": torch.ones(2, 3)}], 1)
    # Two hooks from register_hooks, two more from the pass itself: four records per backward.
    assert double.gradient_stats["layer2"]["count"] == 4 * single.gradient_stats["layer2"]["count"]
    assert double.hooks == []


@pytest.mark.parametrize("arguments, message", [
    (dict(selected_layers=("a",)), "Argument 'selected_layers' has incorrect type (expected list, got tuple)"),
    (dict(selected_layers=None), "Argument 'selected_layers' has incorrect type (expected list, got NoneType)"),
    (dict(selected_layers=[], batch_size=True), "Argument 'batch_size' has incorrect type (expected int, got bool)"),
    (dict(selected_layers=[], batch_size=2.0), "Argument 'batch_size' has incorrect type (expected int, got float)"),
])
def test_constructor_argument_types(arguments, message):
    with pytest.raises(TypeError) as caught:
        LayerOutputSensitivity(nn.Linear(1, 1), **arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("num_samples", [True, 2.0, None])
def test_num_samples_must_be_an_integer(num_samples):
    model = TwoLayers()
    scorer = LayerOutputSensitivity(model, ["layer1"])
    with pytest.raises(TypeError, match="Argument 'num_samples' has incorrect type"):
        scorer.process_data([], num_samples)
    assert scorer.hooks == [] and not model.layer1._backward_hooks


def test_a_model_without_parameters_fails_before_the_pass(caplog):
    model = nn.Sequential(nn.ReLU())
    scorer = LayerOutputSensitivity(model, ["0"])
    with caplog.at_level(logging.ERROR, logger=gradient.__name__), pytest.raises(StopIteration):
        scorer.process_data([{"x": torch.ones(1)}], 1)
    assert caplog.records == []
    assert len(scorer.hooks) == 1  # left for the caller's remove_hooks
    scorer.remove_hooks()


def test_construction_stores_the_arguments_and_nothing_else():
    model = TwoLayers()
    layers = ["layer1"]
    scorer = LayerOutputSensitivity(model, layers)
    assert vars(scorer) == {"model": model, "selected_layers": layers, "batch_size": 1,
                            "accum_dtype": torch.float32, "gradient_stats": {}, "hooks": []}
    assert scorer.selected_layers is layers
    assert scorer.compute_scores() == {}
    assert model.training and not model.layer1._backward_hooks


class CountingNoGrad(torch.no_grad):
    """The library's no-grad mode under another class: the hook then takes its Python road."""

    entered = 0

    def __enter__(self):
        CountingNoGrad.entered += 1
        return super().__enter__()


@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float16])
def test_both_hook_roads_keep_the_same_statistics(monkeypatch, require_aten_road, tiny_llama, llama_batches,
                                                  python_detach_calls, accum_dtype):
    require_aten_road(gradient)
    model, _ = tiny_llama

    def statistics():
        scorer = LayerOutputSensitivity(model, list(LLAMA_LAYERS), accum_dtype=accum_dtype)
        scorer.process_data(llama_batches, 2)
        return scorer.gradient_stats

    native = statistics()
    assert python_detach_calls == []  # every gradient went the direct ATen road
    CountingNoGrad.entered = 0
    monkeypatch.setattr(gradient.torch, "no_grad", CountingNoGrad)
    python = statistics()
    assert CountingNoGrad.entered == len(python_detach_calls) == 2 * len(LLAMA_LAYERS)
    assert list(native) == list(python)
    for path in LLAMA_LAYERS:
        assert native[path]["count"] == python[path]["count"]
        assert native[path]["sum_sq_grad"].dtype == python[path]["sum_sq_grad"].dtype == accum_dtype
        assert torch.equal(native[path]["sum_sq_grad"], python[path]["sum_sq_grad"])


# Runs the scorer on a small module in a fresh interpreter, the running torch
# release renamed when asked, and prints last how often the hook called the
# tensors' Python `pow` (the Python road does once per gradient; the direct
# ATen road never does) and the hook's statistics.
RELEASE_PROBE = """
import sys
import torch

if sys.argv[1] == "another":
    torch.__version__ = "0.0.0+another-release"
from torch import nn
from quelvar_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

python_pow_calls = []
original_pow = torch.Tensor.pow
def counting_pow(self, *args, **kwargs):
    python_pow_calls.append(1)
    return original_pow(self, *args, **kwargs)
torch.Tensor.pow = counting_pow

class ScaledOutput(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(3, 4)

    def forward(self, x):
        return (self.layer(x).sum() * 0.5,)

torch.manual_seed(0)
scorer = LayerOutputSensitivity(ScaledOutput(), ["layer"])
scorer.process_data([{"x": torch.ones(2, 3)}, {"x": torch.ones(1, 3)}], 2)
stats = scorer.gradient_stats["layer"]
print(len(python_pow_calls), stats["count"], stats["sum_sq_grad"].item())
"""


def test_under_another_torch_release_the_hook_takes_its_python_road_with_the_same_result(require_aten_road):
    import subprocess
    import sys

    require_aten_road(gradient)

    def run(release):
        result = subprocess.run([sys.executable, "-c", RELEASE_PROBE, release], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        python_pow_calls, count, total = result.stdout.splitlines()[-1].split()
        return int(python_pow_calls), (int(count), float(total))

    built_calls, built_stats = run("built")
    another_calls, another_stats = run("another")
    # Every output gradient entry is 0.5: 12 entries over the two batches.
    assert another_stats == built_stats == (12, 12 * 0.25)
    assert built_calls == 0  # the direct ATen road, under the release it was built for
    assert another_calls == 2  # one gradient per batch, through the Python road
