"""Adapter initialisation: candidate layers, GPU clean-up and the whole road to a run directory.

The road runs for real on the CPU: tiny local models, a saved chat dataset and a
recipe directory, the real scorer and rank estimator, PEFT loading the adapter
back. Only CUDA is faked (there is no GPU here), and a model loader is wrapped
only where a case needs a failure or needs to watch what was loaded.
"""
import json
import math
import os

import pytest
import torch
from torch import nn

from quelvar_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quelvar_sdk.fast.train import initialize
from quelvar_sdk.fast.train.layer_scorer import gradient
from quelvar_sdk.fast.train.rank import keelspan
from quelvar_sdk.testing import build_chat_dataset, build_recipe
from quelvar_sdk.utils.model import bitsandbytes_can_quantise

from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, run_under, assert_lines_held

CANDIDATE_EXCLUSIONS = ["embed_tokens", "lm_head"]


# ---------------------------------------------------------------------------
# Candidate layers


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.q_proj = nn.Linear(4, 4)
        self.conv = nn.Conv1d(4, 4, 1)
        self.conv2d = nn.Conv2d(4, 4, 1)
        self.norm = nn.LayerNorm(4)


class LinearWithChildren(nn.Linear):
    def __init__(self):
        super().__init__(4, 4)
        self.inner = nn.Linear(4, 4)


class TinyTree(nn.Module):
    """embed_tokens, model.layers.0..11 (each a Block), a Linear subclass with a child, lm_head."""

    def __init__(self, num_layers=12):
        super().__init__()
        self.embed_tokens = nn.Embedding(8, 4)
        self.model = nn.Module()
        self.model.layers = nn.ModuleList([Block() for _ in range(num_layers)])
        self.adapter = LinearWithChildren()
        self.lm_head = nn.Linear(4, 8)


def block_paths(prefix, index):
    return [f"{prefix}model.layers.{index}.q_proj", f"{prefix}model.layers.{index}.conv"]


ALL_PATHS = [path for index in range(12) for path in block_paths("", index)] + ["adapter", "lm_head"]

CANDIDATE_CASES = [
    ("no patterns", {}, ALL_PATHS),
    ("empty list", {"exclude_patterns": []}, ALL_PATHS),
    ("empty set", {"exclude_patterns": set()}, ALL_PATHS),
    ("head and embeddings", {"exclude_patterns": CANDIDATE_EXCLUSIONS}, ALL_PATHS[:-1]),
    # Plain substrings: layers.1 also takes layers.10 and layers.11.
    ("substring", {"exclude_patterns": ["layers.1"]},
     [p for p in ALL_PATHS if not p.startswith(("model.layers.1.", "model.layers.10.", "model.layers.11."))]),
    ("pattern inside names", {"exclude_patterns": {"proj"}}, [p for p in ALL_PATHS if "proj" not in p]),
    ("tuple of patterns", {"exclude_patterns": ("conv", "adapter")}, [p for p in ALL_PATHS if "q_proj" in p] + ["lm_head"]),
    ("empty text excludes all", {"exclude_patterns": [""]}, []),
    # A single text is the set of its characters: every path holds an "a", "e", "d" or "_".
    ("single text", {"exclude_patterns": "lm_head"}, []),
    ("prefix", {"base_path": "root"}, ["root." + p for p in ALL_PATHS]),
    ("prefix holding a pattern", {"base_path": "root", "exclude_patterns": ["oo"]}, []),
]


@pytest.mark.parametrize("keywords, expected", [c[1:] for c in CANDIDATE_CASES], ids=[c[0] for c in CANDIDATE_CASES])
def test_candidate_layers(keywords, expected):
    assert initialize.get_linear_module_paths(TinyTree(), **keywords) == expected


def test_candidate_layers_by_position_and_caller_patterns_untouched():
    patterns = ["lm_head", "embed_tokens"]
    assert initialize.get_linear_module_paths(TinyTree(), "", patterns) == ALL_PATHS[:-1]
    assert patterns == ["lm_head", "embed_tokens"]


@pytest.mark.parametrize("root", [nn.Module(), nn.Linear(3, 3), nn.Sequential()], ids=["no children", "linear root", "empty container"])
def test_candidate_layers_of_a_root_without_listable_children(root):
    assert initialize.get_linear_module_paths(root) == []


def test_candidate_layers_shared_module_listed_under_each_path():
    shared = nn.Linear(2, 2)
    tree = nn.Module()
    tree.first = nn.Sequential(shared)
    tree.second = nn.Sequential(shared)
    assert initialize.get_linear_module_paths(tree) == ["first.0", "second.0"]


def test_candidate_walk_descends_through_the_module_global(monkeypatch):
    real = initialize.get_linear_module_paths
    descents = []

    def recording(model, base_path="", exclude_patterns=None):
        descents.append((base_path, exclude_patterns))
        return real(model, base_path, exclude_patterns)

    monkeypatch.setattr(initialize, "get_linear_module_paths", recording)
    tree = TinyTree(num_layers=2)
    assert real(tree, exclude_patterns=["conv"]) == [
        "model.layers.0.q_proj", "model.layers.1.q_proj", "adapter", "lm_head"]
    # Every container below the root is walked by a call of the global, handed a set of the patterns.
    assert [path for path, _ in descents] == [
        "embed_tokens", "model", "model.layers", "model.layers.0", "model.layers.0.norm",
        "model.layers.1", "model.layers.1.norm"]
    assert all(patterns == {"conv"} for _, patterns in descents)


@pytest.mark.parametrize("call, error, message", [
    (lambda: initialize.get_linear_module_paths(TinyTree(), None), TypeError,
     "Argument 'base_path' has incorrect type (expected str, got NoneType)"),
    (lambda: initialize.get_linear_module_paths(TinyTree(), b"x"), TypeError,
     "Argument 'base_path' has incorrect type (expected str, got bytes)"),
    (lambda: initialize.get_linear_module_paths(TinyTree(), "", 5), TypeError, "'int' object is not iterable"),
    (lambda: initialize.get_linear_module_paths(TinyTree(), "", [3]), TypeError, "'in <string>' requires string as left operand, not int"),
    (lambda: initialize.get_linear_module_paths(object()), AttributeError, "'object' object has no attribute 'named_children'"),
], ids=["None prefix", "bytes prefix", "patterns not iterable", "pattern not text", "not a module"])
def test_candidate_layers_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_candidate_layers_of_a_real_model_match_its_linear_layers(tiny_llama_dir):
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(tiny_llama_dir)
    expected = [name for name, module in model.named_modules()
                if isinstance(module, nn.Linear) and name != "lm_head"]
    assert len(expected) == 14
    assert initialize.get_linear_module_paths(model, exclude_patterns=CANDIDATE_EXCLUSIONS) == expected


def test_candidate_layers_annotations_and_documentation():
    function = initialize.get_linear_module_paths
    assert function.__annotations__ == {
        "model": "nn.Module", "base_path": "str", "exclude_patterns": "Union[List[str], Set[str]]", "return": "List[str]"}
    assert function.__defaults__ == ("", None)
    assert function.__doc__ == "Retrieves linear/conv1d submodules from the given model."


def test_initialize_adapter_annotations_defaults_and_documentation():
    function = initialize.initialize_adapter
    assert function.__annotations__ == {
        "args": "AdapterArgs", "train_args": "TrainArgs", "init_args": "InitArgs", "model_path": "str",
        "dataset_path": "str", "recipe_path": "str", "run_id": "str", "run_dir": "str"}
    assert function.__defaults__ == (None, None)
    assert function.__doc__ == "High-level API to set up an adapter for your model with minimal fuss."


# ---------------------------------------------------------------------------
# GPU memory clean-up


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, name, result=None):
        def record(*args, **kwargs):
            self.calls.append(name)
            return result
        return record


def test_cleanup_without_cuda_only_collects(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(initialize.gc, "collect", recorder("collect", 0))
    monkeypatch.setattr(torch.cuda, "is_available", recorder("is_available", False))
    monkeypatch.setattr(torch.cuda, "empty_cache", recorder("empty_cache"))
    monkeypatch.setattr(torch.cuda, "synchronize", recorder("synchronize"))
    assert initialize.cleanup_gpu_memory() is None
    assert recorder.calls == ["collect", "is_available"]


def test_cleanup_with_cuda_empties_cache_before_synchronising(monkeypatch):
    # The three CUDA calls stand for a real GPU, which this machine does not have.
    recorder = Recorder()
    monkeypatch.setattr(initialize.gc, "collect", recorder("collect", 0))
    monkeypatch.setattr(torch.cuda, "is_available", recorder("is_available", True))
    monkeypatch.setattr(torch.cuda, "empty_cache", recorder("empty_cache"))
    monkeypatch.setattr(torch.cuda, "synchronize", recorder("synchronize"))
    assert initialize.cleanup_gpu_memory() is None
    assert recorder.calls == ["collect", "is_available", "empty_cache", "synchronize"]
    assert initialize.cleanup_gpu_memory.__doc__ == "Utility function to clean up GPU memory."


def test_cleanup_failure_propagates_and_skips_the_rest(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(torch.cuda, "is_available", recorder("is_available", True))

    def failing_empty_cache():
        raise RuntimeError("device lost")

    monkeypatch.setattr(torch.cuda, "empty_cache", failing_empty_cache)
    monkeypatch.setattr(torch.cuda, "synchronize", recorder("synchronize"))
    with pytest.raises(RuntimeError, match="device lost"):
        initialize.cleanup_gpu_memory()
    assert recorder.calls == ["is_available"]


# ---------------------------------------------------------------------------
# What importing the module binds


def test_module_binds_its_imports_in_order():
    from multiprocessing import Process
    from uuid import uuid4

    from peft import LoraConfig
    from rich.console import Console
    from torch.utils.data import DataLoader
    from transformers import BitsAndBytesConfig

    from quelvar_sdk.fast.train import dataset
    from quelvar_sdk.fast.train.layer_scorer import magnitude, vorlane
    from quelvar_sdk.utils import files, model

    expected = {
        "os": os, "json": json, "torch": torch, "uuid4": uuid4, "nn": nn, "DataLoader": DataLoader,
        "BitsAndBytesConfig": BitsAndBytesConfig, "LoraConfig": LoraConfig, "Console": Console,
        "TrainArgs": TrainArgs, "AdapterArgs": AdapterArgs, "InitArgs": InitArgs,
        "create_run_dir": files.create_run_dir, "load_empty_model": model.load_empty_model,
        "load_model": model.load_model, "load_dataset": dataset.load_dataset,
        "ForwardOnlyLayerSelector": vorlane.ForwardOnlyLayerSelector,
        "LayerScorerParamMagnitude": magnitude.LayerScorerParamMagnitude,
        "EmpiricalRankEstimator4Bit": keelspan.EmpiricalRankEstimator4Bit,
        # The gradient module's scorer, not the name the forward-only module also binds.
        "LayerOutputSensitivity": gradient.LayerOutputSensitivity,
        "Process": Process,
    }
    for name, value in expected.items():
        assert getattr(initialize, name) is value, name
    names = [name for name in vars(initialize) if not name.startswith("__")]
    assert names == ["os", "json", "torch", "uuid4", "List", "Set", "Union", "nn", "DataLoader",
                     "BitsAndBytesConfig", "LoraConfig", "Console", "TrainArgs", "AdapterArgs", "InitArgs",
                     "create_run_dir", "load_empty_model", "load_model", "load_dataset",
                     "ForwardOnlyLayerSelector", "LayerScorerParamMagnitude", "EmpiricalRankEstimator4Bit",
                     "LayerOutputSensitivity", "Process", "gc",
                     "cleanup_gpu_memory", "get_linear_module_paths", "initialize_adapter"]


# ---------------------------------------------------------------------------
# The road of one initialisation


@pytest.fixture(scope="module")
def chat_dataset_path(tmp_path_factory):
    return build_chat_dataset(tmp_path_factory.mktemp("chat") / "dataset", train_rows=8, test_rows=2)


@pytest.fixture(scope="module")
def recipe_path(tmp_path_factory):
    return build_recipe(tmp_path_factory.mktemp("recipe") / "recipe")


@pytest.fixture(scope="module")
def train_split_length(chat_dataset_path):
    from datasets import load_from_disk

    return len(load_from_disk(chat_dataset_path)["train"])


class Watch:
    """Wraps the module's real collaborators to record what adapter initialisation hands them."""

    def __init__(self, monkeypatch):
        self.cleanups = 0
        self.loads = []
        self.budgets = []
        self.scorer_dtypes = []
        self.gradients_left_for_estimation = []
        watch = self

        real_cleanup = initialize.cleanup_gpu_memory

        def counting_cleanup():
            watch.cleanups += 1
            return real_cleanup()

        real_load_model = initialize.load_model

        def recording_load_model(*args, **kwargs):
            bundle = real_load_model(*args, **kwargs)
            watch.loads.append((args, kwargs, bundle.model))
            return bundle

        class WatchedScorer(gradient.LayerOutputSensitivity):
            def process_data(self, brennic, num_samples):
                watch.budgets.append(num_samples)
                watch.scorer_dtypes.append(self.accum_dtype)
                return super().process_data(brennic, num_samples)

        real_estimator = initialize.EmpiricalRankEstimator4Bit

        def watched_estimator(model, selected_layers, **kwargs):
            watch.gradients_left_for_estimation.append(
                [name for name, parameter in model.named_parameters() if parameter.grad is not None])
            return real_estimator(model, selected_layers, **kwargs)

        monkeypatch.setattr(initialize, "cleanup_gpu_memory", counting_cleanup)
        monkeypatch.setattr(initialize, "load_model", recording_load_model)
        monkeypatch.setattr(initialize, "LayerOutputSensitivity", WatchedScorer)
        monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", watched_estimator)


def read_text(path):
    with open(path) as file:
        return file.read()


def run_initialisation(run_dir, model_path, dataset_path, recipe_path, *, rank="auto", alpha=None,
                       share=0.5, quantization_bits=None, dtype="fp32", n_test_samples=4, run_id="run-1"):
    args = AdapterArgs(rank=rank, alpha=alpha, layer_selection_percentage=share, dropout=0.1)
    train_args = TrainArgs(dtype=dtype, quantization_bits=quantization_bits)
    init_args = InitArgs(n_test_samples=n_test_samples)
    result = initialize.initialize_adapter(args, train_args, init_args, model_path, dataset_path, recipe_path,
                                           run_id=run_id, run_dir=os.fspath(run_dir))
    return result, args, train_args


def adapted_layers(peft_model):
    prefix = "base_model.model."
    return {name[len(prefix):] for name, module in peft_model.named_modules() if hasattr(module, "lora_A")
            and len(module.lora_A) > 0}


def check_run_directory(run_dir, args, train_args, candidates):
    """Everything the run directory must hold after a successful call."""
    config_dir = os.path.join(run_dir, "output", "_quelvar", "config")
    scores_dir = os.path.join(run_dir, "output", "_quelvar", "scores")
    assert read_text(os.path.join(config_dir, "adapter.json")) == args.model_dump_json(indent=4)
    assert read_text(os.path.join(config_dir, "train.json")) == train_args.model_dump_json(indent=4)

    relevance_text = read_text(os.path.join(scores_dir, "layer_relevance.json"))
    relevance = json.loads(relevance_text)
    # Standard JSON text with an indent of 4, member order kept, no final newline.
    assert relevance_text == json.dumps(relevance, indent=4)
    layers = relevance["layers"]
    assert list(relevance) == ["layers"]
    assert set(layers) == set(candidates)
    for path, record in layers.items():
        assert list(record) == ["sensitivity", "is_selected"]
        assert math.isfinite(record["sensitivity"]) and record["sensitivity"] > 0, path
        assert record["is_selected"] == (path in args.target_modules)

    kept = args.target_modules
    assert kept == sorted(kept, key=lambda path: layers[path]["sensitivity"], reverse=True)
    worst_kept = min(layers[path]["sensitivity"] for path in kept)
    assert all(record["sensitivity"] <= worst_kept for path, record in layers.items() if path not in kept)

    estimate_text = read_text(os.path.join(scores_dir, "keelspans.json"))
    estimate = json.loads(estimate_text)
    assert estimate_text == json.dumps(estimate, indent=4)
    return layers, estimate


def check_adapter_loads_back(run_dir, model_class, model_path, args):
    from peft import PeftModel

    base = model_class.from_pretrained(model_path)
    peft_model = PeftModel.from_pretrained(base, os.path.join(run_dir, "init"))
    config = peft_model.peft_config["default"]
    assert config.r == args.rank
    assert config.lora_alpha == args.alpha
    assert adapted_layers(peft_model) == set(args.target_modules)


@pytest.fixture(scope="module")
def auto_run(tmp_path_factory, tiny_llama_dir, chat_dataset_path, recipe_path):
    """One unquantised, "auto"-rank run whose batch budget exceeds the training split."""
    run_dir = tmp_path_factory.mktemp("auto") / "run"
    with pytest.MonkeyPatch.context() as monkeypatch:
        watch = Watch(monkeypatch)
        candidates = initialize.get_linear_module_paths(
            initialize.load_empty_model(tiny_llama_dir), exclude_patterns=CANDIDATE_EXCLUSIONS)
        result, args, train_args = run_initialisation(run_dir, tiny_llama_dir, chat_dataset_path, recipe_path,
                                                      n_test_samples=1000)
    return dict(run_dir=os.fspath(run_dir), result=result, args=args, train_args=train_args, watch=watch,
                candidates=candidates)


def test_auto_rank_run_directory(auto_run, tiny_llama_dir):
    from transformers import AutoModelForCausalLM

    args, run_dir = auto_run["args"], auto_run["run_dir"]
    assert auto_run["result"] == ("run-1", run_dir)
    layers, estimate = check_run_directory(run_dir, args, auto_run["train_args"], auto_run["candidates"])
    # 14 rated layers, half of them kept; the estimate becomes the rank and alpha twice it.
    assert len(args.target_modules) == 7
    assert args.rank == estimate["recommended_rank"] and isinstance(args.rank, int)
    assert args.alpha == 2 * args.rank
    assert list(estimate) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio",
                              "num_layers", "layers"]
    assert set(estimate["layers"]) == set(args.target_modules)
    check_adapter_loads_back(run_dir, AutoModelForCausalLM, tiny_llama_dir, args)


def test_auto_rank_road(auto_run, train_split_length, tiny_llama_dir):
    watch = auto_run["watch"]
    # Both loads, the second by position with the adapter configuration and a 4-bit configuration.
    (first_args, first_kwargs, _), (second_args, second_kwargs, _) = watch.loads
    assert first_args == (tiny_llama_dir,)
    assert first_kwargs["peft_config"] is None and first_kwargs["bnb_config"] is None
    assert first_kwargs["dtype"] is torch.float32
    assert second_kwargs == {}
    path, lora_config, bnb_config, dtype = second_args
    assert path == tiny_llama_dir and dtype is torch.float32
    assert bnb_config.load_in_4bit and bnb_config.bnb_4bit_compute_dtype is torch.float32
    assert set(lora_config.target_modules) == set(auto_run["args"].target_modules)
    # A budget larger than the split is cut to the split's length.
    assert watch.budgets == [train_split_length]
    # Squared gradients are summed in float32, and no gradient outlives the scoring pass.
    assert watch.scorer_dtypes == [torch.float32]
    assert watch.gradients_left_for_estimation == [[]]
    assert watch.cleanups == 5


@pytest.mark.parametrize("quantization_bits, dtype, run_dtype, n_test_samples, share, kept", [
    (4, "bf16", torch.bfloat16, 0, 0.25, 3),
    (None, "fp16", torch.float16, 2, 0.05, 1),
    (8, "float16", torch.float32, 1, 1.5, 14),
], ids=["4-bit, budget raised to 1, a quarter of 14", "unquantised, a twentieth raised to 1",
        "8 bits asked, other dtype text, share above 1 keeps all"])
def test_fixed_rank(tmp_path, tiny_llama_dir, chat_dataset_path, recipe_path, quantization_bits, dtype, run_dtype,
                    n_test_samples, share, kept, monkeypatch, capsys):
    from transformers import AutoModelForCausalLM

    watch = Watch(monkeypatch)
    candidates = initialize.get_linear_module_paths(
        initialize.load_empty_model(tiny_llama_dir), exclude_patterns=CANDIDATE_EXCLUSIONS)
    run_dir = os.fspath(tmp_path / "run")
    result, args, train_args = run_initialisation(run_dir, tiny_llama_dir, chat_dataset_path, recipe_path, rank=8,
                                                  alpha=16, share=share, quantization_bits=quantization_bits,
                                                  dtype=dtype, n_test_samples=n_test_samples, run_id=None)
    assert result == (None, run_dir)
    assert (args.rank, args.alpha) == (8, 16)
    assert len(args.target_modules) == kept
    lines = [line for line in capsys.readouterr().out.splitlines()
             if line.startswith(("Detecting", "Analyzing", "Selected", "Creating"))]
    assert lines == [
        "Detecting possible LoRA modules...",
        "Analyzing layer sensitivity based on training data...",
        # The rank in use, not the estimate.
        f"Selected {kept} layers for LoRA adaptation with rank 8.",
        "Creating a fresh run environment...",
    ]
    check_run_directory(run_dir, args, train_args, candidates)
    check_adapter_loads_back(run_dir, AutoModelForCausalLM, tiny_llama_dir, args)
    (_, first_kwargs, first_model), (second_args, _, _) = watch.loads
    if bitsandbytes_can_quantise()[0]:
        # The scoring and estimation passes ran on the 4-bit layers themselves.
        quantised = any(type(module).__name__ == "Linear4bit" for module in first_model.modules())
        assert quantised == (quantization_bits is not None)
    assert (first_kwargs["bnb_config"] is None) == (quantization_bits is None)
    if quantization_bits is not None:
        assert first_kwargs["bnb_config"].load_in_4bit
        assert first_kwargs["bnb_config"].bnb_4bit_compute_dtype is run_dtype
    assert first_kwargs["dtype"] is run_dtype and second_args[3] is run_dtype
    assert second_args[2].load_in_4bit and second_args[2].bnb_4bit_compute_dtype is run_dtype
    assert watch.budgets == [max(n_test_samples, 1)]


def test_rerun_replaces_files_and_keeps_others(tmp_path, tiny_llama_dir, chat_dataset_path, recipe_path):
    run_dir = tmp_path / "run"
    (run_dir / "output" / "_quelvar" / "scores").mkdir(parents=True)
    (run_dir / "output" / "_quelvar" / "scores" / "keelspans.json").write_text("stale")
    (run_dir / "notes.txt").write_text("kept")
    run_initialisation(run_dir, tiny_llama_dir, chat_dataset_path, recipe_path, rank=4, alpha=8, n_test_samples=1)
    assert (run_dir / "notes.txt").read_text() == "kept"
    assert json.loads((run_dir / "output" / "_quelvar" / "scores" / "keelspans.json").read_text())["layers"]
    assert (run_dir / "init" / "adapter_config.json").exists()


def test_vision_language_model_with_images(tmp_path_factory, tiny_qwen_dir):
    from transformers import Qwen2_5_VLForConditionalGeneration

    model_path = tiny_qwen_dir
    dataset_path = build_chat_dataset(tmp_path_factory.mktemp("images") / "dataset", with_images=True)
    recipe_path = build_recipe(tmp_path_factory.mktemp("vl-recipe") / "recipe")
    run_dir = os.fspath(tmp_path_factory.mktemp("vl-run") / "run")
    candidates = initialize.get_linear_module_paths(
        initialize.load_empty_model(model_path), exclude_patterns=CANDIDATE_EXCLUSIONS)
    assert any("visual" in path for path in candidates)
    _, args, train_args = run_initialisation(run_dir, model_path, dataset_path, recipe_path, n_test_samples=3)
    layers, estimate = check_run_directory(run_dir, args, train_args, candidates)
    # Images reach the vision tower: its layers received gradients and were rated.
    assert any("visual" in path for path in layers)
    assert args.rank == estimate["recommended_rank"] and args.alpha == 2 * args.rank
    check_adapter_loads_back(run_dir, Qwen2_5_VLForConditionalGeneration, model_path, args)


# ---------------------------------------------------------------------------
# Refusals and failures


def test_argument_types_are_tested_first(tiny_llama_dir, chat_dataset_path, recipe_path):
    records = (AdapterArgs(), TrainArgs(), InitArgs())
    with pytest.raises(TypeError) as caught:
        initialize.initialize_adapter(*records, 5, chat_dataset_path, recipe_path, run_dir="x")
    assert str(caught.value) == "Argument 'model_path' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError) as caught:
        initialize.initialize_adapter(*records, tiny_llama_dir, chat_dataset_path, recipe_path, run_id=1)
    assert str(caught.value) == "Argument 'run_id' has incorrect type (expected str, got int)"


def test_missing_run_dir_is_refused_before_loading(monkeypatch, tiny_llama_dir, chat_dataset_path, recipe_path):
    watch = Watch(monkeypatch)
    args = AdapterArgs()
    with pytest.raises(ValueError, match="needs a run_dir"):
        initialize.initialize_adapter(args, TrainArgs(), InitArgs(), tiny_llama_dir, chat_dataset_path, recipe_path)
    assert watch.loads == [] and args.target_modules is None


@pytest.fixture(scope="module")
def empty_train_dataset_path(tmp_path_factory):
    return build_chat_dataset(tmp_path_factory.mktemp("empty") / "dataset", train_rows=0)


def test_empty_training_split_is_refused_before_the_second_load(
        tmp_path, monkeypatch, tiny_llama_dir, empty_train_dataset_path, recipe_path):
    watch = Watch(monkeypatch)
    with pytest.raises(ValueError, match="No layer was kept"):
        run_initialisation(tmp_path / "run", tiny_llama_dir, empty_train_dataset_path, recipe_path, rank=8, alpha=16)
    assert len(watch.loads) == 1
    assert not (tmp_path / "run").exists()


def one_row_estimator(model, selected_layers, **kwargs):
    # The real estimator, allowed a single output row per layer: too few to analyse,
    # so its estimate is empty.
    return keelspan.EmpiricalRankEstimator4Bit(model, selected_layers, max_activations=1, **kwargs)


def test_fixed_rank_with_empty_estimate(tmp_path, monkeypatch, tiny_llama_dir, chat_dataset_path, recipe_path, capsys):
    from transformers import AutoModelForCausalLM

    monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", one_row_estimator)
    run_dir = tmp_path / "run"
    _, args, _ = run_initialisation(run_dir, tiny_llama_dir, chat_dataset_path, recipe_path, rank=8, alpha=16,
                                    n_test_samples=1)
    assert (run_dir / "output" / "_quelvar" / "scores" / "keelspans.json").read_text() == "{}"
    assert "Selected 7 layers for LoRA adaptation with rank 8." in capsys.readouterr().out
    check_adapter_loads_back(os.fspath(run_dir), AutoModelForCausalLM, tiny_llama_dir, args)


@pytest.mark.parametrize("rank", ["[/x]", "[red]8"])
def test_a_rank_that_looks_like_markup_prints_as_written(tmp_path, monkeypatch, tiny_llama_dir, chat_dataset_path,
                                                         recipe_path, capsys, rank):
    class Stop(Exception):
        pass

    def stop(*args, **kwargs):
        raise Stop

    # The record takes any value assigned after construction; the run stops right after the line.
    args = AdapterArgs(rank=8, alpha=16)
    args.rank = rank
    monkeypatch.setattr(initialize, "LoraConfig", stop)
    with pytest.raises(Stop):
        initialize.initialize_adapter(args, TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=1),
                                      tiny_llama_dir, chat_dataset_path, recipe_path,
                                      run_dir=os.fspath(tmp_path / "run"))
    assert f"Selected 7 layers for LoRA adaptation with rank {rank}." in capsys.readouterr().out.splitlines()


# A rank the output cannot take: every line of the run is written for the output
# (the rank's with replacement), and the run goes on to the second load.
RANK_WITH_OUTSIDE_TEXT = """
from quelvar_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quelvar_sdk.fast.train import initialize

class Stop(Exception):
    pass

def stop(*args, **kwargs):
    raise Stop

model_path, dataset_path, recipe_path, run_dir = PATHS
args = AdapterArgs(rank=8, alpha=16)
args.rank = OUTSIDE_TEXT
initialize.LoraConfig = stop
try:
    initialize.initialize_adapter(args, TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=1),
                                  model_path, dataset_path, recipe_path, run_dir=run_dir)
except Stop:
    print("reached the second load")
"""


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
def test_rank_with_outside_text_under_strict_outputs(tmp_path, tiny_llama_dir, chat_dataset_path, recipe_path, output):
    paths = [os.fspath(path) for path in (tiny_llama_dir, chat_dataset_path, recipe_path, tmp_path / "run")]
    result = run_under(output, f"PATHS = {paths!r}\n" + RANK_WITH_OUTSIDE_TEXT)
    assert_lines_held(result, "Detecting possible LoRA modules...", "Analyzing layer sensitivity based on training data...",
                      f"Selected 7 layers for LoRA adaptation with rank {WRITTEN_TEXT[output]}.",
                      "reached the second load")


def test_auto_rank_with_empty_estimate_is_refused(tmp_path, monkeypatch, tiny_llama_dir, chat_dataset_path, recipe_path):
    watch = Watch(monkeypatch)
    monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", one_row_estimator)
    with pytest.raises(ValueError, match="Cannot choose the rank automatically"):
        run_initialisation(tmp_path / "run", tiny_llama_dir, chat_dataset_path, recipe_path, n_test_samples=1)
    assert len(watch.loads) == 1
    assert not (tmp_path / "run").exists()


def test_failure_inside_scoring(tmp_path, monkeypatch, tiny_llama_dir, chat_dataset_path, recipe_path):
    watch = Watch(monkeypatch)
    real_load_model = initialize.load_model
    failure = RuntimeError("forward failed")

    def load_model_that_fails_forward(*args, **kwargs):
        # The real first load, whose forward pass then fails partway through the model.
        bundle = real_load_model(*args, **kwargs)
        layer = bundle.model.get_submodule("model.layers.1")

        def fail(module, inputs):
            raise failure

        layer.register_forward_pre_hook(fail)
        return bundle

    monkeypatch.setattr(initialize, "load_model", load_model_that_fails_forward)
    args = AdapterArgs(rank=8, alpha=16)
    with pytest.raises(RuntimeError) as caught:
        initialize.initialize_adapter(args, TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=2),
                                      tiny_llama_dir, chat_dataset_path, recipe_path, run_dir=os.fspath(tmp_path / "run"))
    assert caught.value is failure
    model = watch.loads[0][2]
    assert all(not module._backward_hooks for module in model.modules())
    assert len(args.target_modules) == 14
    # After the weightless copy; then the scorer's own clean-up and the closing one.
    assert watch.cleanups == 3
    assert not (tmp_path / "run").exists()


@pytest.mark.parametrize("reshape, message", [
    (lambda triple: (*triple, "extra"), "too many values to unpack (expected 3)"),
    (lambda triple: [*triple, "extra"], "too many values to unpack (expected 3)"),
    (lambda triple: triple[:2], "not enough values to unpack (expected 3, got 2)"),
], ids=["four in a tuple", "four in a list", "two"])
def test_training_data_of_the_wrong_size_fails_as_unpacking_does(
        tmp_path, monkeypatch, tiny_llama_dir, chat_dataset_path, recipe_path, reshape, message):
    watch = Watch(monkeypatch)
    real_load_dataset = initialize.load_dataset
    monkeypatch.setattr(initialize, "load_dataset", lambda *args, **kwargs: reshape(real_load_dataset(*args, **kwargs)))
    with pytest.raises(ValueError) as caught:
        run_initialisation(tmp_path / "run", tiny_llama_dir, chat_dataset_path, recipe_path, rank=8, alpha=16)
    assert str(caught.value) == message
    # After the weightless copy, then the closing one.
    assert watch.cleanups == 2
    assert not (tmp_path / "run").exists()


def test_failing_clean_up_replaces_the_failure_with_it_as_context(tmp_path, monkeypatch, chat_dataset_path,
                                                                   recipe_path):
    def failing_cleanup():
        raise RuntimeError("clean-up failed")

    monkeypatch.setattr(initialize, "cleanup_gpu_memory", failing_cleanup)
    with pytest.raises(RuntimeError, match="clean-up failed") as caught:
        initialize.initialize_adapter(AdapterArgs(), TrainArgs(), InitArgs(), os.fspath(tmp_path / "no model"),
                                      chat_dataset_path, recipe_path, run_dir=os.fspath(tmp_path / "run"))
    # The loader's own error for the missing model, as a `finally` block would chain it.
    assert isinstance(caught.value.__context__, OSError)
    assert caught.value.__cause__ is None
