"""What importing the scorer and rank modules does, their demonstrations run
through the launcher in real child processes, and hooks that do not pin a model."""
import gc
import json
import logging
import re
import subprocess
import sys
import textwrap
import weakref

import pytest
import torch
from console_support import OUTSIDE_TEXT
from torch import nn

from quelvar_sdk.fast.train.layer_scorer import gradient, magnitude, vorlane
from quelvar_sdk.fast.train.rank import keelspan

DEMONSTRATION_NAMES = ["DummyModel", "dummy_brennic", "model", "scorer", "estimator", "scores", "layer", "score"]


def run_python(code, timeout=240):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("module", [vorlane, gradient])
def test_a_plain_import_runs_no_demonstration(module):
    assert [name for name in DEMONSTRATION_NAMES if hasattr(module, name)] == []


def test_module_names_and_classes():
    assert vorlane.LayerOutputSensitivity is vorlane.ForwardOnlyLayerSelector
    assert vorlane.LayerOutputSensitivity.__name__ == "ForwardOnlyLayerSelector"
    assert vorlane.LayerOutputSensitivity is not gradient.LayerOutputSensitivity
    assert vorlane.logger.name == "quelvar_sdk.fast.train.layer_scorer.vorlane"
    assert gradient.logger.name == "quelvar_sdk.fast.train.layer_scorer.gradient"
    assert keelspan.logger.name == "quelvar_sdk.fast.train.rank.keelspan"
    assert not hasattr(magnitude, "logger") and not hasattr(magnitude, "logging")
    assert (vorlane.nn, vorlane.F, vorlane.math.pi) == (torch.nn, torch.nn.functional, 3.141592653589793)
    assert not hasattr(gradient, "F") and not hasattr(gradient, "math")
    assert keelspan.np.__name__ == "numpy"
    for module in (vorlane, gradient, magnitude, keelspan):
        assert module.Progress.__module__ == "rich.progress"


@pytest.mark.parametrize("cls, methods, defaults", [
    (vorlane.ForwardOnlyLayerSelector,
     ["__init__", "_get_module", "_register_hook", "register_hooks", "remove_hooks", "compute_cosine_metric",
      "compute_attention_entropy", "compute_noise_sensitivity", "process_batch", "process_data", "compute_scores"],
     (1, torch.float32)),
    (gradient.LayerOutputSensitivity,
     ["__init__", "_get_module", "_register_hooks", "register_hooks", "remove_hooks", "process_data",
      "compute_scores"],
     (1, torch.float32)),
    (magnitude.LayerScorerParamMagnitude,
     ["__init__", "_get_module", "register_hooks", "remove_hooks", "process_data", "compute_scores"],
     (1, 1e-8)),
    (keelspan.EmpiricalRankEstimator4Bit,
     ["__init__", "_get_module", "_update_online_stats", "_register_hooks", "register_hooks", "remove_hooks",
      "process_data", "_analyze_online_stats", "estimate_rank"],
     (4, 128, 10000, torch.float32)),
])
def test_classes_are_plain_with_methods_in_order(cls, methods, defaults):
    assert type(cls) is type and cls.__bases__ == (object,)
    assert [name for name, value in vars(cls).items() if callable(value)] == methods
    assert cls.__init__.__defaults__ == defaults


def test_keelspan_documents_its_estimator():
    assert "diagonal covariance" in keelspan.EmpiricalRankEstimator4Bit.__doc__
    assert keelspan.EmpiricalRankEstimator4Bit._analyze_online_stats.__defaults__ == (1e-8,)


@pytest.mark.parametrize("first, then", [
    ("quelvar_sdk.fast.train.layer_scorer.vorlane", "quelvar_sdk.fast.train.layer_scorer.gradient"),
    ("quelvar_sdk.fast.train.layer_scorer.gradient", "quelvar_sdk.fast.train.rank.keelspan"),
    ("quelvar_sdk.fast.train.rank.keelspan", "quelvar_sdk.fast.train.layer_scorer.vorlane"),
])
def test_importing_configures_an_unconfigured_root_logger_once(first, then):
    result = run_python(f"""
        import importlib, logging
        root = logging.getLogger()
        before = (len(root.handlers), root.level)
        importlib.import_module("{first}")
        handler = root.handlers[0]
        after_first = (len(root.handlers), root.level, type(handler).__name__)
        importlib.import_module("{then}")
        print(before, after_first, (len(root.handlers), root.level, root.handlers[0] is handler))
    """)
    assert result.stdout.split("\n")[0] == "(0, 30) (1, 20, 'StreamHandler') (1, 20, True)"


def test_a_configured_root_logger_is_left_alone_and_magnitude_configures_nothing():
    result = run_python("""
        import logging, sys
        import quelvar_sdk.fast.train.layer_scorer.magnitude
        root = logging.getLogger()
        print(len(root.handlers), root.level)
        logging.basicConfig(level=logging.ERROR, stream=sys.stdout, format="%(name)s|%(message)s")
        import quelvar_sdk.fast.train.layer_scorer.vorlane as vorlane
        import quelvar_sdk.fast.train.rank.keelspan
        print(len(root.handlers), root.level)
        vorlane.logger.error("through the caller's format")
    """)
    assert result.stdout.splitlines() == [
        "0 30", "1 40", "quelvar_sdk.fast.train.layer_scorer.vorlane|through the caller's format"]


def test_a_missing_library_fails_the_import_before_logging_is_configured():
    result = run_python("""
        import logging, sys
        sys.modules["rich.progress"] = None
        try:
            import quelvar_sdk.fast.train.layer_scorer.vorlane
        except ImportError as error:
            print("ImportError", len(logging.getLogger().handlers),
                  "quelvar_sdk.fast.train.layer_scorer.vorlane" in sys.modules)
    """)
    assert result.stdout.strip() == "ImportError 0 False"


# ---------------------------------------------------------------------------
# Demonstrations through the launcher

INSPECT_DEMONSTRATION = """
    import json, sys, torch
    from quelvar_sdk.fast import main as launcher
    launcher.main(["{module}"])
    ns = sys.modules["__main__"]
    report = {{"names": sorted(n for n in {names} if hasattr(ns, n)), "logger": ns.logger.name,
               "module_name": ns.__name__}}
    scorer = getattr(ns, "{scorer}")
    report["scorer"] = [type(scorer).__name__, scorer.batch_size, str(scorer.accum_dtype), scorer.hooks == []]
    report["scores"] = list(ns.scores)
    report["last"] = [ns.layer, ns.score == ns.scores[ns.layer]]
    model = ns.DummyModel()
    report["model"] = [isinstance(model, torch.nn.Module), [n for n, _ in model.named_children()],
                       [tuple(model.layer1.weight.shape), tuple(model.layer2.weight.shape)]]
    out, again = model(torch.randn(3, 10)), model(x=torch.randn(2, 10))
    report["out"] = [isinstance(out, type), out.__name__, out.__bases__ == (object,), out.loss.dim(), out is not again]
    try:
        model(torch.randn(3, 9))
    except RuntimeError:
        report["bad_width"] = "RuntimeError"
    batches = list(ns.dummy_brennic(2, batch_size=4))
    report["brennic"] = [len(list(ns.dummy_brennic(0, 4))), len(list(ns.dummy_brennic(-3, 4))),
                         [tuple(b["x"].shape) for b in batches], list(batches[0]),
                         batches[0] is not batches[1] and batches[0]["x"] is not batches[1]["x"]]
    errors = []
    for arguments in [(2.0, 4), (2, True)]:
        try:
            ns.dummy_brennic(*arguments)
        except TypeError as error:
            errors.append(str(error))
    report["brennic_errors"] = errors
    from quelvar_sdk.fast.train.rank.keelspan import EmpiricalRankEstimator4Bit
    from quelvar_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude
    rank_estimator = EmpiricalRankEstimator4Bit(model, ["layer1", "layer2"])
    rank_estimator.process_data(ns.dummy_brennic(10, batch_size=4), 10)
    estimate = rank_estimator.estimate_rank()
    report["estimate"] = [list(estimate["layers"]), estimate["num_layers"],
                          [rank_estimator.online_stats[name]["count"] for name in ("layer1", "layer2")],
                          [len(rank_estimator.online_stats[name]["mean"]) for name in ("layer1", "layer2")],
                          4 <= estimate["recommended_rank"] <= 128]
    report["magnitude"] = list(LayerScorerParamMagnitude(model, ["layer2", "layer1"]).compute_scores())
    print("REPORT " + json.dumps(report))
"""


@pytest.mark.parametrize("module, scorer, batch_size, dtype, order", [
    ("quelvar_sdk.fast.train.layer_scorer.vorlane", "scorer", 4, "torch.float32", ["layer1", "layer2"]),
    ("quelvar_sdk.fast.train.layer_scorer.gradient", "estimator", 1, "torch.float16", ["layer2", "layer1"]),
])
def test_demonstration_through_the_launcher(module, scorer, batch_size, dtype, order):
    result = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main", module], capture_output=True,
                            text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    heading = lines.index("Layer Sensitivity Scores:")
    printed = lines[heading + 1:]
    assert [line.split(":")[0] for line in printed] == [f"  {name}" for name in order]
    for line in printed:
        assert re.fullmatch(r"  layer[12]: \{'sensitivity': [0-9.e+-]+\}", line), line
    assert "Computing" in result.stdout  # the progress display drew its line

    report = run_python(INSPECT_DEMONSTRATION.format(module=module, names=DEMONSTRATION_NAMES, scorer=scorer))
    data = json.loads(report.stdout.split("REPORT ", 1)[1])
    assert data["names"] == sorted(set(DEMONSTRATION_NAMES) - {"estimator" if scorer == "scorer" else "scorer"})
    assert data["logger"] == "__main__" and data["module_name"] == "__main__"
    assert data["scorer"] == [
        "ForwardOnlyLayerSelector" if scorer == "scorer" else "LayerOutputSensitivity", batch_size, dtype, True]
    assert data["scores"] == order and data["last"] == [order[-1], True]
    assert data["model"] == [True, ["layer1", "layer2"], [[20, 10], [5, 20]]]
    assert data["out"] == [True, "Out", True, 0, True]
    assert data["bad_width"] == "RuntimeError"
    assert data["brennic"] == [0, 0, [[4, 10], [4, 10]], ["x"], True]
    assert data["estimate"] == [["layer1", "layer2"], 1, [40, 40], [20, 5], True]
    assert data["magnitude"] == ["layer2", "layer1"]
    assert data["brennic_errors"] == [
        "Argument 'num_batches' has incorrect type (expected int, got float)",
        "Argument 'batch_size' has incorrect type (expected int, got bool)",
    ]


def test_keelspan_does_nothing_of_its_own_as_the_main_program():
    result = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main", "quelvar_sdk.fast.train.rank.keelspan"],
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


# ---------------------------------------------------------------------------
# Hooks left on a model


@pytest.mark.parametrize("cls, hook_table, hook_name", [
    (gradient.LayerOutputSensitivity, "_backward_hooks", "output_hook"),
    (vorlane.ForwardOnlyLayerSelector, "_forward_hooks", "hook"),
    (keelspan.EmpiricalRankEstimator4Bit, "_forward_hooks", "hook_fn"),
])
def test_a_dropped_analyser_with_hooks_installed_does_not_pin_the_model(cls, hook_table, hook_name):
    model = nn.Sequential(nn.Linear(2, 2))
    analyser = cls(model, ["0"])
    analyser.register_hooks()
    (hook,) = getattr(model[0], hook_table).values()
    assert hook.__name__ == hook_name
    model_ref, analyser_ref = weakref.ref(model), weakref.ref(analyser)
    del analyser, hook
    gc.collect()
    assert analyser_ref() is not None  # the installed hook keeps the analyser for the model
    del model
    gc.collect()
    assert model_ref() is None and analyser_ref() is None


# ---------------------------------------------------------------------------
# Layer names and error texts of the caller's

# Each hooked analyser with the prefix of its logged pass error.
ANALYSERS = [
    pytest.param(gradient.LayerOutputSensitivity, "Error during processing: ", id="gradient"),
    pytest.param(vorlane.ForwardOnlyLayerSelector, "Error during processing: ", id="vorlane"),
    pytest.param(keelspan.EmpiricalRankEstimator4Bit, "Error during data processing: ", id="keelspan"),
]


class OutsideNamedLayers(nn.Module):
    """A model whose layers are reached by names a caller made: one of outside text, one plain."""

    def __init__(self):
        super().__init__()
        self.add_module("0", nn.Linear(2, 2))
        self.add_module(OUTSIDE_TEXT, nn.Sequential(nn.Linear(2, 2)))

    def forward(self, **batch):
        # The batch's own error, quoting the outside text it was given.
        raise ValueError(f"refused {next(iter(batch))}")


@pytest.mark.parametrize("cls", [gradient.LayerOutputSensitivity, vorlane.ForwardOnlyLayerSelector,
                                 keelspan.EmpiricalRankEstimator4Bit, magnitude.LayerScorerParamMagnitude])
def test_get_module_follows_each_segment_exactly_as_written(cls):
    model = OutsideNamedLayers()
    analyser = cls(model, [])
    assert analyser._get_module(f"{OUTSIDE_TEXT}.0") is getattr(model, OUTSIDE_TEXT)[0]
    # A segment is the whole text between the dots, not its part before a NUL character.
    with pytest.raises(AttributeError, match="no attribute '0\\x00tail'"):
        analyser._get_module("0\x00tail")


@pytest.mark.parametrize("cls, _", ANALYSERS)
def test_register_hooks_logs_a_missing_layer_of_outside_text_and_goes_on(cls, _, caplog):
    model = OutsideNamedLayers()
    missing = f"missing_{OUTSIDE_TEXT}"
    analyser = cls(model, ["0", missing, OUTSIDE_TEXT])
    with caplog.at_level(logging.ERROR, logger=cls.__module__):
        assert analyser.register_hooks() is None
    assert [record.getMessage() for record in caplog.records] == [
        f"Error registering hook for {missing}: 'OutsideNamedLayers' object has no attribute '{missing}'"]
    assert len(analyser.hooks) == 2
    analyser.remove_hooks()


@pytest.mark.parametrize("cls, prefix", ANALYSERS)
def test_a_batch_error_of_outside_text_reaches_the_caller_unchanged(cls, prefix, caplog):
    model = OutsideNamedLayers()
    analyser = cls(model, ["0"])
    with caplog.at_level(logging.ERROR, logger=cls.__module__), pytest.raises(ValueError) as caught:
        analyser.process_data([{OUTSIDE_TEXT: torch.ones(1, 2)}], 1)
    assert str(caught.value) == f"refused {OUTSIDE_TEXT}"
    assert [record.getMessage() for record in caplog.records] == [f"{prefix}refused {OUTSIDE_TEXT}"]
    assert analyser.hooks == [] and not model._modules["0"]._forward_hooks and not model._modules["0"]._backward_hooks
