"""What the tests of the two training callbacks share: an adapter initialised
from the tiny model into a run directory, a real Transformers trainer over the
tiny chat dataset, and a local hub with an adapter to publish to."""
import contextlib
import os
import types

import pytest

from quelvar_sdk.dto.adapter import AdapterMeta
from quelvar_sdk.hub import HubClient


@contextlib.contextmanager
def few_threads():
    """Two intra-op threads for the tiny model while a callback test trains it: on a
    busy machine more threads than cores slow every step many times over. The
    setting is the process's, so it goes back when the test ends."""
    import torch

    previous = torch.get_num_threads()
    torch.set_num_threads(min(2, previous))
    try:
        yield
    finally:
        torch.set_num_threads(previous)


@pytest.fixture(scope="session")
def adapter_run(tiny_llama_dir, tmp_path_factory):
    """The tiny model, its chat dataset and recipe, and a run directory with an initialised adapter."""
    from quelvar_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
    from quelvar_sdk.fast.train.initialize import initialize_adapter
    from quelvar_sdk.testing import build_chat_dataset, build_recipe

    base = tmp_path_factory.mktemp("adapter-run")
    dataset = build_chat_dataset(base / "dataset", train_rows=8, test_rows=4)
    recipe = build_recipe(base / "recipe")
    with few_threads():
        _, run_dir = initialize_adapter(AdapterArgs(rank=4, alpha=8, layer_selection_percentage=0.5),
                                        TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=2),
                                        tiny_llama_dir, dataset, recipe, run_id="callbacks",
                                        run_dir=os.fspath(base / "run"))
    return types.SimpleNamespace(model_path=tiny_llama_dir, dataset=dataset, recipe=recipe, run_dir=run_dir)


@pytest.fixture
def training(adapter_run):
    """The initialised adapter loaded for training, with the datasets and collator of the recipe."""
    from quelvar_sdk.fast.train.dataset import load_dataset
    from quelvar_sdk.utils.model import load_model_for_training

    with few_threads():
        loaded = load_model_for_training(adapter_run.model_path, os.path.join(adapter_run.run_dir, "init"))
        train, test, collator = load_dataset(adapter_run.dataset, loaded.tokenizer, adapter_run.recipe,
                                             processor=loaded.processor)
        yield types.SimpleNamespace(model=loaded.model, tokenizer=loaded.tokenizer, train=train, test=test,
                                    collator=collator)


@pytest.fixture
def make_trainer(training, tmp_path):
    """Makes CPU trainers of a few steps over the training fixture's model and data."""
    return lambda callbacks, **arguments: build_trainer(training, tmp_path / "trainer", callbacks, **arguments)


def build_trainer(training, output_dir, callbacks, max_steps=4, eval_steps=2, **arguments):
    """A CPU trainer of a few steps that evaluates every `eval_steps` steps and reports nowhere."""
    from transformers import Trainer, TrainingArguments

    settings = dict(output_dir=os.fspath(output_dir), max_steps=max_steps, per_device_train_batch_size=2,
                    per_device_eval_batch_size=2, eval_strategy="steps", eval_steps=eval_steps, logging_steps=1,
                    save_strategy="no", report_to="none", remove_unused_columns=False, use_cpu=True,
                    disable_tqdm=True, learning_rate=1e-3)
    settings.update(arguments)
    return Trainer(model=training.model, args=TrainingArguments(**settings), train_dataset=training.train,
                   eval_dataset=training.test, data_collator=training.collator, callbacks=callbacks)


@pytest.fixture(scope="module")
def args(tmp_path_factory):
    from transformers import TrainingArguments

    return TrainingArguments(output_dir=os.fspath(tmp_path_factory.mktemp("args")), report_to="none", use_cpu=True)


@pytest.fixture
def stats(fresh, recording_console):
    """A statistics callback without a model, drawing on a recording console."""
    from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

    return StatisticsCollectionCallback(None, console=recording_console())


@pytest.fixture
def client(hub):
    return HubClient(hub.url, tenant_id=1, project_id=1)


@pytest.fixture
def adapter(client):
    return client.post("adapters", {"name": "colours"}, response_class=AdapterMeta)


def gpu_stand_in(step):
    """Stands for the kit's GPU measurement on a machine with two GPUs: this one has none."""
    return {0: {"step": step, "memory_used_mb": 100.0 + step}, 1: {"step": step, "memory_used_mb": 200.0 + step}}


@pytest.fixture
def measured_gpus(monkeypatch):
    """Puts the GPU stand-in in the statistics module's place of the measurement function."""
    from quelvar_sdk.fast.train.callbacks import statistic

    monkeypatch.setattr(statistic, "log_gpu_utilization", gpu_stand_in)
    return gpu_stand_in


@pytest.fixture
def read_hub_file(client):
    """Reads a file stored on the hub: its bytes, or for a Parquet table a DataFrame read with pandas."""
    import io

    import pandas as pd
    import requests

    def read(path):
        response = requests.get(client.url(path), timeout=30)
        response.raise_for_status()
        return pd.read_parquet(io.BytesIO(response.content)) if path.endswith(".parquet") else response.content

    return read
