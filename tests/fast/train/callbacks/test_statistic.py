"""Training statistics: the statistics callback on a real trainer and by its events, and the
earlier checkpoint-upload callback of the same module."""
import copy
import json
import math
import os
from datetime import datetime, timezone

import pandas as pd
import pytest
from rich.panel import Panel
from transformers import TrainerCallback, TrainerControl, TrainerState

from quelvar_sdk.dto.resource import QuelvarMetaState, QuelvarRevisionState
from quelvar_sdk.exceptions.api import ApiException
from quelvar_sdk.fast.progress import ProgressWrapper
from quelvar_sdk.fast.train.callbacks import statistic
from quelvar_sdk.fast.train.callbacks.statistic import CheckpointAndUploadCallback, StatisticsCollectionCallback
from quelvar_sdk.fast.train.sorvane import AdaptiveLogBuffer

from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, run_under, assert_lines_held

TRAIN_KEYS = ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
EVAL_KEYS = ["step", "eval_loss", "eval_runtime", "eval_samples_per_second", "eval_steps_per_second", "epoch",
             "timestamp"]


def state_at(step, **fields):
    return TrainerState(global_step=step, **fields)


# ---------------------------------------------------------------------------
# On a real trainer


def test_training_run_keeps_records_shows_progress_and_prints_panels(
        fresh, recording_console, training, make_trainer, measured_gpus, client, adapter, read_hub_file, tmp_path):
    console = recording_console()
    stats = StatisticsCollectionCallback(training.model, log_gpu_every=2, console=console)
    stats.layer_logs["model.layers.0.mlp.up_proj"].add({"step": 1, "weight_norm": 0.5})
    earlier = CheckpointAndUploadCallback(client, adapter, "recipe-7", 3, stats,
                                          output_dir=os.fspath(tmp_path / "checkpoint"))
    seen = []

    class Watch(TrainerCallback):
        """Looks at the display while the training task is on it."""

        def on_step_end(self, args, state, control, **kwargs):
            seen.append(copy.deepcopy(stats.progress.get_task_progress(stats.train_task)))

    trainer = make_trainer([stats, earlier, Watch()])
    trainer.train()

    history = trainer.state.log_history
    metrics = stats.get_all_metrics()
    assert list(metrics) == ["train", "eval", "gpu", "layers"]
    assert [list(record) for record in metrics["train"]] == [TRAIN_KEYS] * 4
    assert [(record["step"], record["loss"], record["learning_rate"]) for record in metrics["train"]] == [
        (entry["step"], entry["loss"], entry["learning_rate"]) for entry in history if "loss" in entry]
    assert [list(record) for record in metrics["eval"]] == [EVAL_KEYS] * 2
    assert [(record["step"], record["eval_loss"]) for record in metrics["eval"]] == [
        (entry["step"], entry["eval_loss"]) for entry in history if "eval_loss" in entry]
    # Queried at the multiples of 2 (twice each: the evaluation's log repeats the step), kept once.
    assert {index: [record["step"] for record in records] for index, records in metrics["gpu"].items()} == {
        0: [2, 4], 1: [2, 4]}

    # The training task followed the steps with the loss in four decimals, and is gone now.
    assert [(view["completed"], view["total"]) for view in seen] == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert [view["fields"]["current_loss"] for view in seen[1:]] == [
        f"{entry['loss']:.4f}" for entry in history if "loss" in entry][:3]
    assert stats.train_task not in stats.progress.tasks_state and stats.eval_task is None
    text = console.export_text()
    assert "Evaluation Results (Step 2)" in text and "Evaluation Results (Step 4)" in text

    # Registered with the trainer, the earlier callback never saved; asked, it publishes once.
    assert client.get(f"adapters/{adapter.id}/revisions") == []
    earlier.save_and_upload(trainer.state, final_upload=True)
    assert stats.progress.live is False
    (revision,) = client.get(f"adapters/{adapter.id}/revisions")
    assert revision["state"] == QuelvarRevisionState.READY.value and revision["fingerprints"] == {}
    assert revision["dependencies"] == [{"id": "recipe-7", "revision": 3, "type": "recipe"}]
    assert earlier.adapter.last_revision == revision["id"] and earlier.adapter.state is QuelvarMetaState.READY
    base = f"adapters/{adapter.id}/revisions/{revision['id']}/files"
    files = client.get(base)
    assert {"meta.json", "adapter_config.json", "adapter_model.safetensors", "_quelvar/metrics/train_metrics.parquet",
            "_quelvar/metrics/eval_metrics.parquet", "_quelvar/metrics/gpu_metrics.parquet",
            "_quelvar/metrics/layer_metrics.parquet"} <= set(files)
    meta = json.loads(read_hub_file(f"{base}/meta.json"))
    assert (list(meta), meta["state"], meta["completed_steps"], meta["total_steps"]) == (
        ["state", "timestamp", "completed_steps", "total_steps"], "finished", 4, 4)
    pd.testing.assert_frame_equal(read_hub_file(f"{base}/_quelvar/metrics/train_metrics.parquet"),
                                  pd.DataFrame(metrics["train"]))
    gpu = read_hub_file(f"{base}/_quelvar/metrics/gpu_metrics.parquet")
    assert list(gpu.columns) == ["step", "memory_used_mb", "gpu_index"]
    assert gpu[["gpu_index", "step"]].values.tolist() == [[0, 2], [0, 4], [1, 2], [1, 4]]
    layers = read_hub_file(f"{base}/_quelvar/metrics/layer_metrics.parquet")
    assert layers.to_dict("records") == [{"step": 1, "weight_norm": 0.5, "layer_name": "model.layers.0.mlp.up_proj"}]
    # The tags stay in the statistics callback's own records.
    assert stats.get_all_metrics()["gpu"][1][0]["gpu_index"] == 1


# ---------------------------------------------------------------------------
# State, buffers and entry rules


def test_construction(fresh, recording_console):
    console = recording_console()
    first = StatisticsCollectionCallback("model", console=console)
    assert (first.model, first.track_layer_stats, first.log_layer_stats_every, first.log_gpu_every) == (
        "model", True, 200, 50)
    assert first.console is console and first.progress is ProgressWrapper._instance
    assert (first.train_logs.max_size, first.eval_logs.max_size) == (4000, 500)
    assert (first.train_task, first.eval_task, first.current_step) == (None, None, 0)
    assert [type(column).__name__ for column in first.progress.progress.columns] == [
        "SpinnerColumn", "TextColumn", "BarColumn", "TaskProgressColumn", "CustomLossColumn", "TimeElapsedColumn",
        "TimeRemainingColumn"]
    assert first.progress.progress.expand is True and first.progress.progress.console is console

    # The display is the process's: a second callback gets the first one's, console and all.
    second = StatisticsCollectionCallback("other", max_layer_logs=3, max_gpu_logs=7)
    assert second.progress is first.progress and second.console is not console
    assert type(second.console).__name__ == "Console"
    assert second.layer_logs["x"].max_size == 3 and second.gpu_logs[0].max_size == 7


@pytest.mark.parametrize("keyword, value, type_name", [
    ("log_gpu_every", 50.0, "float"), ("max_train_logs", None, "NoneType"), ("max_eval_logs", True, "bool"),
    ("log_layer_stats_every", "200", "str"),
])
def test_integer_parameters_are_exact(fresh, keyword, value, type_name):
    with pytest.raises(TypeError) as caught:
        StatisticsCollectionCallback(None, **{keyword: value})
    assert str(caught.value) == f"Argument '{keyword}' has incorrect type (expected int, got {type_name})"
    assert ProgressWrapper._instance is None


@pytest.mark.parametrize("entry, last, admitted", [
    ({"step": 1, "loss": 0.5}, None, True),
    ({"loss": 0.5}, None, True),
    ({"step": 1, "loss": math.nan}, None, False),
    ({"step": 1, "loss": math.inf}, None, True),
    ({"step": 1, "loss": None, "note": "x", "count": 3}, None, True),
    ({"step": math.nan, "loss": 1.0}, None, True),
    ({"step": 10}, {"step": 10}, False),
    ({"step": 9}, {"step": 10}, False),
    ({"step": 11}, {"step": 10}, True),
    ({"loss": 1.0}, {"step": 10}, False),
    ({"step": 0}, {"loss": 1.0}, False),
    ({"step": 1}, {"loss": 1.0}, True),
])
def test_admission_rule(stats, entry, last, admitted):
    buffer = AdaptiveLogBuffer(max_size=10)
    if last is not None:
        buffer.add(last)
    before = dict(entry)
    assert stats._should_log_entry_in_buffer(entry, buffer) is admitted
    assert entry == before
    assert stats._should_skip_log_entry(entry) is (isinstance(entry.get("loss"), float) and math.isnan(entry["loss"]))


class Name(str):
    """A key of a text subclass: compared by its own equality."""


@pytest.mark.parametrize("entry, skipped", [
    ({Name("step"): math.nan, "loss": 1.0}, False),
    ({Name("loss"): math.nan}, True),
    ({1: math.nan}, True),
    ({("step",): math.nan}, True),
    ({"step": 1, 2: 0.5, "loss": float("nan")}, True),
    ({"loss": type("Real", (float,), {})(math.nan)}, True),
    ({"loss": __import__("decimal").Decimal("NaN")}, False),
])
def test_skip_rule_with_any_keys(stats, entry, skipped):
    assert stats._should_skip_log_entry(entry) is skipped


def test_rules_take_exact_mappings_and_go_through_the_instance(stats):
    with pytest.raises(TypeError, match="Argument 'log_entry' has incorrect type"):
        stats._should_skip_log_entry([("loss", math.nan)])

    class Strict(StatisticsCollectionCallback):
        def _should_skip_log_entry(self, log_entry):
            return "loss" not in log_entry

    strict = Strict(None)
    assert strict._should_log_entry_in_buffer({"step": 1}, strict.train_logs) is False
    assert strict._should_log_entry_in_buffer({"step": 1, "loss": 1.0}, strict.train_logs) is True


def test_get_all_metrics_hands_out_the_buffers_own_records(stats):
    record = {"step": 3, "loss": 1.0}
    stats.train_logs.add(record)
    assert "missing" not in stats.gpu_logs and stats.gpu_logs.get(5) is None
    stats.gpu_logs[2]  # a subscript alone creates the buffer
    metrics = stats.get_all_metrics()
    assert metrics["train"] is stats.train_logs.to_list() and metrics["train"][0] is record
    assert metrics["gpu"] == {2: []} and metrics["layers"] == {} and metrics["eval"] == []
    assert stats.get_all_metrics() is not metrics


# ---------------------------------------------------------------------------
# Trainer events


def test_training_task_and_loss_field(stats, args):
    control = TrainerControl()
    stats.on_train_begin(args, state_at(0, max_steps=0), control)
    task = stats.train_task
    assert stats.progress.get_task_progress(task)["total"] == 1 and stats.progress.live is True
    stats.on_train_begin(args, state_at(0, max_steps=9), control)
    assert stats.train_task == task and len(stats.progress.tasks_state) == 1

    stats.on_step_end(args, state_at(1), control)
    assert stats.current_step == 1 and stats.progress.get_task_progress(task)["completed"] == 1
    shown = lambda: stats.progress.get_task_progress(task)["fields"].get("current_loss")  # noqa: E731
    for logs, expected in [({"loss": 0.123456}, "0.1235"), ({"loss": 2}, "2.0000"), ({"loss": math.nan}, "2.0000"),
                           ({"eval_loss": 0.3, "epoch": 1.0}, "2.0000"), ({"loss": -math.inf}, "-inf"),
                           (None, "-inf"), ({}, "-inf")]:
        stats.on_log(args, state_at(1), control, logs=logs)
        assert shown() == expected
    # Only the first record of step 1 was kept.
    assert [(record["step"], record["loss"]) for record in stats.train_logs.to_list()] == [(1, 0.123456)]

    stats.on_train_end(args, state_at(1), control)
    assert stats.train_task == task and task not in stats.progress.tasks_state and stats.progress.live is True


def test_gpu_sampling_by_step(stats, args, measured_gpus):
    stats.on_train_begin(args, state_at(0, max_steps=400), TrainerControl())
    stats.log_gpu_every = 50
    for step in range(0, 301, 30):
        stats.on_log(args, state_at(step), TrainerControl(), logs={"loss": 1.0})
    assert [record["step"] for record in stats.gpu_logs[0].to_list()] == [0, 150, 300]

    stats.log_gpu_every = 0
    with pytest.raises(ZeroDivisionError):
        stats.on_log(args, state_at(301), TrainerControl(), logs={"loss": 1.0})
    assert stats.train_logs.to_list()[-1]["step"] == 301  # kept before the query failed


def test_other_processes_record_and_draw_nothing(stats, args, measured_gpus):
    state = state_at(50, max_steps=10, is_world_process_zero=False)
    control = TrainerControl()
    stats.on_train_begin(args, state, control)
    stats.on_log(args, state, control, logs={"loss": 1.0})
    stats.on_prediction_step(args, state, control, eval_dataloader=[1, 2])
    stats.on_evaluate(args, state, control, metrics={"eval_loss": 1.0})
    assert stats.get_all_metrics() == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    assert stats.progress.tasks_state == {} and stats.progress.live is False
    assert stats.console.export_text() == ""


@pytest.mark.parametrize("loader, total", [([1, 2, 3], 3), ([], 1), (None, 1)])
def test_evaluation_task(stats, args, loader, total):
    control = TrainerControl()
    for _ in range(2):
        stats.on_prediction_step(args, state_at(4), control, eval_dataloader=loader)
    view = stats.progress.get_task_progress(stats.eval_task)
    assert (view["total"], view["completed"]) == (total, min(2, total))
    stats.on_evaluate(args, state_at(4), control, metrics={})
    assert stats.eval_task is None and stats.progress.tasks_state == {}

    # A process that is world zero but not local zero opens no task.
    stats.on_prediction_step(args, state_at(4, is_local_process_zero=False), control, eval_dataloader=loader)
    assert stats.eval_task is None


@pytest.mark.parametrize("metrics, markup, shown", [
    ({"eval_loss": 0.5, "epoch": 1.0}, "[bold]eval_loss[/bold]: 0.5\n[bold]epoch[/bold]: 1.0",
     ["eval_loss: 0.5", "epoch: 1.0"]),
    ({"eval_loss": 1e-05, "eval_steps": 3}, "[bold]eval_loss[/bold]: 1e-05\n[bold]eval_steps[/bold]: 3",
     ["eval_loss: 1e-05", "eval_steps: 3"]),
    # The trainer's text is shown as written, never read as markup.
    ({"note": "[/x]", "[red]key": "[bold]v[/bold]"}, "[bold]note[/bold]: \\[/x]\n[bold]\\[red]key[/bold]: \\[bold]v\\[/bold]",
     ["note: [/x]", "[red]key: [bold]v[/bold]"]),
    ({}, "", []),
])
def test_evaluation_panel(stats, args, recording_console, metrics, markup, shown):
    stats.on_evaluate(args, state_at(120), TrainerControl(), metrics=metrics)
    reference = recording_console()
    reference.print(Panel(markup, title="Evaluation Results (Step 120)", border_style="yellow"))
    assert stats.console.export_text(styles=True, clear=False) == reference.export_text(styles=True)
    text = stats.console.export_text()
    assert all(line in text for line in shown)
    (record,) = stats.eval_logs.to_list()
    assert list(record) == EVAL_KEYS and record["eval_loss"] == metrics.get("eval_loss")

    # A second evaluation of the same step is not kept, and still printed.
    stats.on_evaluate(args, state_at(120), TrainerControl(), metrics=metrics)
    assert len(stats.eval_logs.to_list()) == 1 and stats.console.export_text().count("Step 120") == 1


# The callback's own console writes to the standard output. A metric's key or
# value, or the step in the title, that the output cannot take is written with
# replacement, so the next panel of the same console still prints.
PANELS_WITH_OUTSIDE_TEXT = """
from transformers import TrainerState
from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

class NamedStep(int):  # a step whose text is a caller's name
    def __str__(self):
        return OUTSIDE_TEXT


stats = StatisticsCollectionCallback(None)
stats.on_evaluate(None, TrainerState(global_step=3), None, metrics={"note": OUTSIDE_TEXT, OUTSIDE_TEXT: 1})
stats.on_evaluate(None, TrainerState(global_step=NamedStep(4)), None, metrics={"eval_loss": 0.25})
stats.on_evaluate(None, TrainerState(global_step=5), None, metrics={"eval_loss": 0.125})
"""


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
def test_panels_with_outside_text_under_strict_outputs(output):
    written = WRITTEN_TEXT[output]
    result = run_under(output, PANELS_WITH_OUTSIDE_TEXT)
    assert_lines_held(result, f"note: {written}", f"{written}: 1", "Evaluation Results (Step 3)",
                      f"Evaluation Results (Step {written})", "eval_loss: 0.25", "Evaluation Results (Step 5)",
                      "eval_loss: 0.125")


# ---------------------------------------------------------------------------
# The earlier checkpoint-upload callback


def test_earlier_callback_construction(fresh, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = datetime.now(timezone.utc)
    callback = CheckpointAndUploadCallback("client", "adapter", "recipe", 2, "stats")
    assert (callback.client, callback.adapter, callback.recipe_id, callback.recipe_revision, callback.stats_callback,
            callback.output_dir, callback.upload_interval_minutes) == (
        "client", "adapter", "recipe", 2, "stats", "./checkpoint", 5)
    assert before <= callback.last_save <= datetime.now(timezone.utc)
    assert os.listdir(tmp_path) == []
    for keyword, value in [("output_dir", None), ("upload_interval_minutes", 5.0), ("upload_interval_minutes", True)]:
        with pytest.raises(TypeError, match=f"Argument '{keyword}' has incorrect type"):
            CheckpointAndUploadCallback("c", "a", "r", 1, "s", **{keyword: value})


def test_earlier_callback_failures(stats, training, client, adapter, hub, tmp_path):
    stats.model = training.model
    stats.train_logs.add({"step": 1, "loss": 1.0})
    output_dir = tmp_path / "checkpoint"
    callback = CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, output_dir=os.fspath(output_dir))
    saved_at, held = callback.last_save, callback.adapter

    # A failing hub: the failure-time save says nothing and returns.
    hub.fail("POST", r"adapters/\d+/revisions", status=503)
    assert callback.trigger_final_upload_on_error(state_at(3, max_steps=None)) is None
    meta = json.loads((output_dir / "meta.json").read_text())
    assert (meta["state"], meta["completed_steps"], meta["total_steps"]) == ("failed", 3, "unknown")
    assert (output_dir / "_quelvar" / "metrics" / "train_metrics.parquet").is_file()
    assert (output_dir / "adapter_model.safetensors").is_file()
    assert callback.last_save == saved_at

    # A failing file upload reaches the caller; the task stays, nothing is marked ready.
    hub.fail("PUT", r"adapters/\d+/revisions/\d+/files/.*", status=500)
    with pytest.raises(ApiException) as caught:
        callback.save_and_upload(state_at(3))
    assert caught.value.status_code == 500
    (task,) = [state for state in stats.progress.tasks_state.values() if state["description"] == "[green]Uploading"]
    on_disk = sum(len(names) for _, _, names in os.walk(output_dir))
    assert (task["completed"], task["total"]) == (0, on_disk)
    assert [revision["state"] for revision in client.get(f"adapters/{adapter.id}/revisions")] == ["created"]
    assert callback.adapter is held and callback.last_save == saved_at


def test_mappings_are_taken_apart_as_the_interpreter_unpacks_them(stats, args, monkeypatch):
    class Triples(dict):
        def items(self):
            return [(key, value, "extra") for key, value in super().items()]

    stats.gpu_logs = Triples({0: AdaptiveLogBuffer()})
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        stats.get_all_metrics()
    monkeypatch.setattr(statistic, "log_gpu_utilization", lambda step: Triples({0: {"step": step}}))
    stats.on_train_begin(args, state_at(0, max_steps=5), TrainerControl())
    with pytest.raises(ValueError, match="too many values to unpack"):
        stats.on_log(args, state_at(0), TrainerControl(), logs={"loss": 1.0})
    with pytest.raises(ValueError, match="too many values to unpack"):
        stats.on_evaluate(args, state_at(0), TrainerControl(), metrics=Triples({"eval_loss": 1.0}))
