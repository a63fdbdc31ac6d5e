"""Checkpoint upload: the callback on a real trainer publishing to the local hub, its
saves, state file, walk of the checkpoint directory and failure policy, and the
shared evaluation decision of a two-process run."""
import json
import logging
import os
import signal
import socket
import subprocess
import sys
import types
from datetime import datetime, timedelta, timezone

import pandas as pd
import pytest
from clock_support import stopped_datetime
from transformers import TrainerCallback, TrainerControl, TrainerState

from quelvar_sdk.dto.resource import QuelvarMetaState
from quelvar_sdk.exceptions.api import ApiException
from quelvar_sdk.fast.train.callbacks import statistic, upload
from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quelvar_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

HERE = os.path.dirname(os.path.abspath(__file__))
BOTH = [pytest.param(upload, id="upload"), pytest.param(statistic, id="earlier")]



def make_callback(module, client, adapter, stats, output_dir, **keywords):
    """The module's checkpoint callback: the later one takes the base model's identifiers too."""
    if module is upload:
        return upload.CheckpointAndUploadCallback(client, adapter, "recipe-a", 4, 11, "main", stats,
                                                  output_dir=os.fspath(output_dir), **keywords)
    return statistic.CheckpointAndUploadCallback(client, adapter, "recipe-a", 4, stats,
                                                 output_dir=os.fspath(output_dir), **keywords)


def revisions(client, adapter):
    return client.get(f"adapters/{adapter.id}/revisions")


def errors_logged(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno == logging.ERROR]


# ---------------------------------------------------------------------------
# On a real trainer


def test_training_run_publishes_at_start_evaluations_and_end(
        fresh, recording_console, training, make_trainer, measured_gpus, client, adapter, hub, read_hub_file, tmp_path):
    stats = StatisticsCollectionCallback(training.model, log_gpu_every=2, console=recording_console())
    stats.layer_logs["model.layers.1.self_attn.q_proj"].add({"step": 2, "weight_norm": 0.25})
    callback = CheckpointAndUploadCallback(client, adapter, "recipe-a", 4, 11, "main", stats,
                                           output_dir=os.fspath(tmp_path / "checkpoint"))
    make_trainer([stats, callback]).train()
    calls = [(request.method, request.path) for request in hub.requests]

    published = revisions(client, adapter)
    metas = [json.loads(read_hub_file(f"adapters/{adapter.id}/revisions/{revision['id']}/files/meta.json"))
             for revision in published]
    assert [(meta["state"], meta["completed_steps"], meta["total_steps"]) for meta in metas] == [
        ("training", 0, 4), ("training", 2, 4), ("training", 4, 4), ("finished", 4, 4)]
    assert all(revision["state"] == "ready" and revision["fingerprints"] == {} for revision in published)
    assert published[0]["dependencies"] == [{"id": 11, "revision": "main", "type": "model"},
                                            {"id": "recipe-a", "revision": 4, "type": "recipe"}]
    assert callback.adapter.last_revision == published[-1]["id"] and callback.adapter.state is QuelvarMetaState.READY
    assert client.get(f"adapters/{adapter.id}")["last_revision"] == published[-1]["id"]
    assert stats.progress.live is False

    # The first checkpoint came before any record but the layer one.
    first = client.get(f"adapters/{adapter.id}/revisions/{published[0]['id']}/files")
    assert [name for name in first if name.startswith("_quelvar")] == ["_quelvar/metrics/layer_metrics.parquet"]

    last = f"adapters/{adapter.id}/revisions/{published[-1]['id']}"
    files = client.get(f"{last}/files")
    assert {"adapter_config.json", "adapter_model.safetensors", "meta.json"} <= set(files)
    assert read_hub_file(f"{last}/files/meta.json") == (tmp_path / "checkpoint" / "meta.json").read_bytes()
    metrics = stats.get_all_metrics()
    tables = {name: read_hub_file(f"{last}/files/_quelvar/metrics/{name}_metrics.parquet")
              for name in ("train", "eval", "gpu", "layer")}
    pd.testing.assert_frame_equal(tables["train"], pd.DataFrame(metrics["train"]))
    pd.testing.assert_frame_equal(tables["eval"], pd.DataFrame(metrics["eval"]))
    assert list(tables["train"].columns) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert tables["gpu"][["gpu_index", "step", "memory_used_mb"]].values.tolist() == [
        [0, 2, 102.0], [0, 4, 104.0], [1, 2, 202.0], [1, 4, 204.0]]
    assert tables["layer"].to_dict("records") == [
        {"step": 2, "weight_norm": 0.25, "layer_name": "model.layers.1.self_attn.q_proj"}]

    # One publication: the revision, its files, the revision again, the adapter.
    start = max(index for index, (method, _) in enumerate(calls) if method == "POST")
    assert calls[start] == ("POST", f"adapters/{adapter.id}/revisions")
    assert sorted(calls[start + 1:-2]) == sorted(("PUT", f"{last}/files/{name}") for name in files)
    assert calls[-2:] == [("PUT", last), ("PUT", f"adapters/{adapter.id}")]


def test_interval_evaluations_and_a_failed_run(fresh, recording_console, training, make_trainer, client, adapter,
                                              read_hub_file, tmp_path):
    stats = StatisticsCollectionCallback(training.model, console=recording_console())
    callback = CheckpointAndUploadCallback(client, adapter, "recipe-a", 4, 11, "main", stats,
                                           output_dir=os.fspath(tmp_path / "checkpoint"), upload_interval_minutes=0)

    class BrokenStep(TrainerCallback):
        """A training error at the third step, as a failing data row or device would raise it."""

        def on_step_end(self, args, state, control, **kwargs):
            if state.global_step == 3:
                raise RuntimeError("training broke at step 3")

    # With no evaluation schedule of its own, the trainer evaluates when the passed interval asks for it.
    trainer = make_trainer([stats, callback, BrokenStep()], eval_strategy="no")
    with pytest.raises(RuntimeError, match="step 3"):
        trainer.train()
    assert [entry["step"] for entry in trainer.state.log_history if "eval_loss" in entry] == [1, 2]
    callback.trigger_final_upload_on_error(trainer.state)

    published = revisions(client, adapter)
    metas = [json.loads(read_hub_file(f"adapters/{adapter.id}/revisions/{revision['id']}/files/meta.json"))
             for revision in published]
    assert [(meta["state"], meta["completed_steps"]) for meta in metas] == [
        ("training", 0), ("training", 1), ("training", 2), ("failed", 3)]
    assert all(revision["state"] == "ready" for revision in published) and "error" not in metas[-1]
    # The failure-time save leaves the display as it was.
    assert stats.progress.live is True


# ---------------------------------------------------------------------------
# Construction and step ends


def test_construction(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    callback = CheckpointAndUploadCallback("client", "adapter", "recipe", 2, "model", "main", "stats")
    assert [(name, value) for name, value in vars(callback).items() if name != "last_save"] == [
        ("client", "client"), ("adapter", "adapter"), ("stats_callback", "stats"), ("output_dir", "./checkpoint"),
        ("upload_interval_minutes", 5), ("recipe_id", "recipe"), ("recipe_revision", 2), ("model_id", "model"),
        ("model_revision", "main")]
    assert callback.last_save.tzinfo is timezone.utc
    assert os.listdir(tmp_path) == []
    assert upload.glob is __import__("glob").glob
    for keyword, value in [("output_dir", tmp_path), ("output_dir", None), ("upload_interval_minutes", 5.0),
                           ("upload_interval_minutes", False)]:
        with pytest.raises(TypeError, match=f"Argument '{keyword}' has incorrect type"):
            CheckpointAndUploadCallback("c", "a", "r", 1, "m", 1, "s", **{keyword: value})


@pytest.mark.parametrize("minutes, seconds_ago, requested", [
    (5, 300, False), (5, 301, True), (0, 0.5, True), (-1, 0, True),
])
def test_step_end_requests_an_evaluation_once_the_interval_has_passed(args, monkeypatch, minutes, seconds_ago,
                                                                      requested):
    now = datetime(2024, 5, 1, 12, 0, tzinfo=timezone.utc)
    monkeypatch.setattr(upload, "datetime", stopped_datetime(now))
    callback = CheckpointAndUploadCallback(None, None, "r", 1, "m", 1, None, upload_interval_minutes=minutes)
    callback.last_save = before = now - timedelta(seconds=seconds_ago)
    control = TrainerControl()
    assert callback.on_step_end(args, TrainerState(), control) is None
    assert control.should_evaluate is requested
    assert callback.last_save == (now if requested else before)

    # Another process of the run changes nothing.
    other, control = CheckpointAndUploadCallback(None, None, "r", 1, "m", 1, None, upload_interval_minutes=-1), \
        TrainerControl()
    other.last_save = held = now - timedelta(minutes=10)
    other.on_step_end(args, TrainerState(is_world_process_zero=False), control)
    assert control.should_evaluate is False and other.last_save == held


def test_both_processes_of_a_gloo_run_request_the_evaluation_together():
    results = run_two_processes("decision", {})
    assert [result["requested"] for result in results] == [[True, False, False]] * 2
    assert [result["last_save_moved"] for result in results] == [True, False]


def test_two_process_trainer_evaluates_on_request_and_finishes(adapter_run, hub, client, adapter, tmp_path):
    settings = dict(model_path=adapter_run.model_path, adapter_path=os.path.join(adapter_run.run_dir, "init"),
                    dataset=adapter_run.dataset, recipe=adapter_run.recipe, hub_url=hub.url,
                    adapter=adapter.model_dump(mode="json"), output_dir=os.fspath(tmp_path))
    results = run_two_processes("trainer", settings, timeout=240)
    assert [result["evaluations"] for result in results] == [[1, 2], [1, 2]]
    assert [result["checkpoint_written"] for result in results] == [True, False]
    assert [revision["state"] for revision in revisions(client, adapter)] == ["ready"] * 4


def run_two_processes(mode, settings, timeout=120):
    """Runs the distributed worker as ranks 0 and 1 of a gloo group on loopback."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    processes = []
    for rank in (0, 1):
        environment = dict(os.environ, RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE="2",
                           MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), OMP_NUM_THREADS="2")
        processes.append(subprocess.Popen(
            [sys.executable, os.path.join(HERE, "distributed_worker.py"), mode, json.dumps(settings)],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    results = []
    try:
        for process in processes:
            out, err = process.communicate(timeout=timeout)
            assert process.returncode == 0, err[-3000:]
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    return results


# ---------------------------------------------------------------------------
# Event failure policy


@pytest.mark.parametrize("event, prefix, raised", [
    ("on_train_begin", "Could not save initial training state: ", True),
    ("on_evaluate", "Could not save intermediate training state: ", False),
    ("on_train_end", "Could not save final training state: ", True),
    ("trigger_final_upload_on_error", "Could not save failed training state: ", False),
])
def test_failed_saves(stats, args, training, client, adapter, hub, tmp_path, caplog, event, prefix, raised):
    stats.model = training.model
    callback = CheckpointAndUploadCallback(client, adapter, "r", 1, "m", 1, stats, output_dir=os.fspath(tmp_path))
    stats.progress.start()
    hub.fail("POST", r"adapters/\d+/revisions", status=502)
    saved_at = callback.last_save
    state = TrainerState(global_step=2, max_steps=4)
    call = (lambda: callback.trigger_final_upload_on_error(state)) if event.startswith("trigger") else (
        lambda: getattr(callback, event)(args, state, TrainerControl(), metrics={}))
    if raised:
        with pytest.raises(ApiException):
            call()
    else:
        assert call() is None
    (message,) = errors_logged(caplog)
    assert message.startswith(prefix) and "502" in message
    assert callback.last_save == saved_at
    assert stats.progress.live is (event != "on_train_end")


def test_interrupted_final_save_still_stops_the_display(stats, args, training, client, adapter, tmp_path, caplog,
                                                        monkeypatch):
    stats.model = training.model
    callback = CheckpointAndUploadCallback(client, adapter, "r", 1, "m", 1, stats, output_dir=os.fspath(tmp_path))
    stats.progress.start()

    def interrupted_save(directory):
        os.kill(os.getpid(), signal.SIGINT)  # the user presses Ctrl-C during the save

    monkeypatch.setattr(training.model, "save_pretrained", interrupted_save)
    with pytest.raises(KeyboardInterrupt):
        callback.on_train_end(args, TrainerState(), TrainerControl())
    assert errors_logged(caplog) == [] and stats.progress.live is False


def test_successful_end_stops_the_display_twice(stats, args, training, client, adapter, tmp_path, caplog):
    stats.model = training.model
    stats.progress.start()
    stops = []
    original = stats.progress.stop
    stats.progress.stop = lambda: (stops.append(stats.progress.live), original())[1]
    callback = CheckpointAndUploadCallback(client, adapter, "r", 1, "m", 1, stats, output_dir=os.fspath(tmp_path))
    assert callback.on_train_end(args, TrainerState(), TrainerControl()) is None
    assert stops == [True, False] and errors_logged(caplog) == []


def test_other_processes_do_nothing_in_the_events(stats, args, client, adapter, tmp_path):
    callback = CheckpointAndUploadCallback(client, adapter, "r", 1, "m", 1, stats, output_dir=os.fspath(tmp_path / "c"))
    stats.progress.start()
    state = TrainerState(is_world_process_zero=False)
    for event in ("on_train_begin", "on_evaluate", "on_train_end"):
        assert getattr(callback, event)(args, state, TrainerControl(), metrics={}) is None
    assert revisions(client, adapter) == [] and stats.progress.live is True and not (tmp_path / "c").exists()


# A run may not know the hub identifiers of its model or recipe: the revision
# still names both kinds, the model first, with None where an identifier is missing.
@pytest.mark.parametrize("module, recipe, model", [
    (upload, (None, None), (None, None)),
    (upload, ("recipe-a", 4), (None, None)),
    (upload, (None, None), (11, "main")),
    (upload, (None, 6), (None, "main")),
    (statistic, (None, None), None),
    (statistic, (None, 6), None),
], ids=["upload-none", "upload-model-none", "upload-recipe-none", "upload-ids-none", "earlier-none",
        "earlier-id-none"])
def test_publishes_with_identifiers_of_none(module, recipe, model, stats, args, training, client, adapter, tmp_path,
                                            caplog):
    stats.model = training.model
    state = TrainerState(global_step=0, max_steps=4)
    output_dir = os.fspath(tmp_path / "checkpoint")
    if module is upload:
        callback = upload.CheckpointAndUploadCallback(client, adapter, *recipe, *model, stats, output_dir=output_dir)
        callback.on_train_begin(args, state, TrainerControl())
        expected = [{"id": model[0], "revision": model[1], "type": "model"}]
    else:
        callback = statistic.CheckpointAndUploadCallback(client, adapter, *recipe, stats, output_dir=output_dir)
        callback.save_and_upload(state)
        expected = []
    expected.append({"id": recipe[0], "revision": recipe[1], "type": "recipe"})

    (revision,) = revisions(client, adapter)
    assert revision["state"] == "ready" and revision["dependencies"] == expected
    assert callback.adapter.last_revision == revision["id"] and errors_logged(caplog) == []
    assert "meta.json" in client.get(f"adapters/{adapter.id}/revisions/{revision['id']}/files")


# ---------------------------------------------------------------------------
# The state file


@pytest.mark.parametrize("module", BOTH)
@pytest.mark.parametrize("state, overall, error, expected", [
    (TrainerState(global_step=7, max_steps=10), "training", None,
     '{"state": "training", "timestamp": "T", "completed_steps": 7, "total_steps": 10}'),
    (TrainerState(global_step=0, max_steps=0), "finished", "",
     '{"state": "finished", "timestamp": "T", "completed_steps": 0, "total_steps": 0}'),
    (types.SimpleNamespace(global_step=3, max_steps=None), "failed", "out of mémoire",
     '{"state": "failed", "timestamp": "T", "completed_steps": 3, "total_steps": "unknown", '
     '"error": "out of m\\u00e9moire"}'),
    (types.SimpleNamespace(global_step=3), "failed", None,
     '{"state": "failed", "timestamp": "T", "completed_steps": 3, "total_steps": "unknown"}'),
])
def test_state_file(module, stats, tmp_path, state, overall, error, expected):
    callback = make_callback(module, None, None, stats, tmp_path)
    before = datetime.now(timezone.utc)
    callback._update_meta(state, overall, error)
    text = (tmp_path / "meta.json").read_text(encoding="ascii")
    stamp = json.loads(text)["timestamp"]
    assert before <= datetime.fromisoformat(stamp) <= datetime.now(timezone.utc) and stamp.endswith("+00:00")
    assert text.replace(stamp, "T") == expected
    # Written through a renamed temporary file, with the permissions an ordinary open gives.
    assert os.listdir(tmp_path) == ["meta.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / "meta.json").st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("module", BOTH)
def test_state_file_argument_types(module, stats, tmp_path):
    callback = make_callback(module, None, None, stats, tmp_path)
    for arguments, name in [((TrainerState(), None), "overall_state"), ((TrainerState(), "x", 3), "error")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            callback._update_meta(*arguments)
    with pytest.raises(AttributeError):
        callback._update_meta(object(), "training")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("module", BOTH)
def test_unwritable_state_file(module, stats, tmp_path, caplog, monkeypatch):
    callback = make_callback(module, None, None, stats, tmp_path)
    (tmp_path / "meta.json").mkdir()
    callback._update_meta(TrainerState(), "training")
    logged = ["Failed to write meta.json: "] if module is upload else []
    assert [message[:len("Failed to write meta.json: ")] for message in errors_logged(caplog)] == logged
    assert sorted(os.listdir(tmp_path)) == ["meta.json"]  # the temporary file went with the failure

    # A rename that fails leaves the earlier state file and no temporary file.
    os.rmdir(tmp_path / "meta.json")
    (tmp_path / "meta.json").write_text("earlier")

    def failing_replace(source, target):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(module, "os", types.SimpleNamespace(**{**vars(os), "replace": failing_replace}))
    callback._update_meta(TrainerState(), "training")
    assert os.listdir(tmp_path) == ["meta.json"] and (tmp_path / "meta.json").read_text() == "earlier"


# ---------------------------------------------------------------------------
# The walk of the checkpoint directory


@pytest.fixture
def planted_checkpoint(tmp_path):
    """A checkpoint directory with hidden entries, links inside and out, and link loops."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "credentials").write_text("secret")
    directory = tmp_path / "checkpoint"
    (directory / "_quelvar" / "metrics").mkdir(parents=True)
    (directory / "meta.json").write_text("{}")
    (directory / "_quelvar" / "metrics" / "train_metrics.parquet").write_bytes(b"PAR1")
    (directory / ".cache").write_text("hidden")
    (directory / ".hidden").mkdir()
    (directory / ".hidden" / "inside.txt").write_text("hidden")
    (directory / "stolen").symlink_to(outside / "credentials")
    (directory / "outside-dir").symlink_to(outside, target_is_directory=True)
    (directory / "meta-alias.json").symlink_to(directory / "meta.json")
    (directory / "dangling").symlink_to(directory / "nothing")
    (directory / "_quelvar" / "up").symlink_to(directory, target_is_directory=True)
    (directory / "_quelvar" / "metrics" / "loop").symlink_to("..", target_is_directory=True)
    return directory


@pytest.mark.parametrize("module", BOTH)
def test_upload_walk_stays_inside_the_checkpoint(module, stats, client, adapter, hub, planted_checkpoint):
    callback = make_callback(module, client, adapter, stats, planted_checkpoint)
    callback._upload_to_quelvar(final_upload=True)

    (revision,) = revisions(client, adapter)
    files = client.get(f"adapters/{adapter.id}/revisions/{revision['id']}/files")
    assert files == ["_quelvar/metrics/train_metrics.parquet", "meta-alias.json", "meta.json"]
    uploads = [request.path for request in hub.requests if request.method == "PUT" and "/files/" in request.path]
    assert len(uploads) == 3
    assert revision["dependencies"][-1] == {"id": "recipe-a", "revision": 4, "type": "recipe"}
    assert len(revision["dependencies"]) == (2 if module is upload else 1)
    assert stats.progress.tasks_state == {}


class Listing(list):
    """A directory's entries in a chosen order, closed as os.scandir's iterator is."""

    def close(self):
        pass


@pytest.mark.parametrize("module", BOTH)
@pytest.mark.parametrize("reverse", [False, True], ids=["folder-first", "links-first"])
def test_upload_walk_names_every_folder_by_its_own_name(module, reverse, stats, client, adapter, hub,
                                                       planted_checkpoint, monkeypatch):
    # A link to a real folder inside, and two links to a folder the walk skips for its dot name.
    (planted_checkpoint / "alias0").symlink_to("_quelvar", target_is_directory=True)
    (planted_checkpoint / ".store").mkdir()
    (planted_checkpoint / ".store" / "weights.bin").write_bytes(b"w")
    (planted_checkpoint / "w1").symlink_to(".store", target_is_directory=True)
    (planted_checkpoint / "w2").symlink_to(".store", target_is_directory=True)

    def scandir(path):
        with os.scandir(path) as entries:
            return Listing(sorted(entries, key=lambda entry: entry.name, reverse=reverse))

    # "alias0" sorts after "_quelvar": reversed, every link comes before the folder it names.
    monkeypatch.setattr(module, "os", types.SimpleNamespace(**{**vars(os), "scandir": scandir}))
    make_callback(module, client, adapter, stats, planted_checkpoint)._upload_to_quelvar()

    (revision,) = revisions(client, adapter)
    files = client.get(f"adapters/{adapter.id}/revisions/{revision['id']}/files")
    # Behind the dot-named folder, the first link listed adds its file, and the second nothing.
    assert files == ["_quelvar/metrics/train_metrics.parquet", "meta-alias.json", "meta.json",
                     "w2/weights.bin" if reverse else "w1/weights.bin"]
    uploads = [request.path for request in hub.requests if request.method == "PUT" and "/files/" in request.path]
    assert len(uploads) == len(files)


@pytest.mark.parametrize("module", BOTH)
def test_upload_of_an_empty_or_missing_directory(module, stats, client, adapter, tmp_path):
    added = []
    original = stats.progress.add_task
    stats.progress.add_task = lambda description, total=100, **fields: (added.append((description, total)),
                                                                        original(description, total=total))[1]
    callback = make_callback(module, client, adapter, stats, tmp_path / "missing")
    callback._upload_to_quelvar()
    (tmp_path / "only-hidden").mkdir()
    (tmp_path / "only-hidden" / ".x").write_text("x")
    callback.output_dir = os.fspath(tmp_path / "only-hidden")
    callback._upload_to_quelvar()
    assert added == [("[green]Uploading", 0)] * 2 and stats.progress.tasks_state == {}
    assert [revision["state"] for revision in revisions(client, adapter)] == ["ready", "ready"]
    assert callback.adapter.last_revision == revisions(client, adapter)[-1]["id"]


@pytest.mark.parametrize("module", BOTH)
def test_file_list_is_complete_before_the_first_upload(module, stats, client, adapter, tmp_path):
    directory = tmp_path / "checkpoint"
    directory.mkdir()
    (directory / "a.txt").write_text("a")
    (directory / "b.txt").write_text("b")
    upload_file = client.upload_file

    def upload_and_add_a_file(path, local_file, progress=None):
        upload_file(path, local_file, progress=progress)
        (directory / f"late-{len(os.listdir(directory))}.txt").write_text("late")

    client.upload_file = upload_and_add_a_file
    make_callback(module, client, adapter, stats, directory)._upload_to_quelvar()
    (revision,) = revisions(client, adapter)
    assert client.get(f"adapters/{adapter.id}/revisions/{revision['id']}/files") == ["a.txt", "b.txt"]
    assert len(os.listdir(directory)) == 4


def test_failing_stop_after_a_failed_final_save_carries_the_save_error(stats, args, training, client, adapter, hub,
                                                                       tmp_path, caplog):
    stats.model = training.model
    callback = CheckpointAndUploadCallback(client, adapter, "r", 1, "m", 1, stats, output_dir=os.fspath(tmp_path))
    hub.fail("POST", r"adapters/\d+/revisions", status=500)

    def broken_stop():
        raise RuntimeError("display gone")

    stats.progress.stop = broken_stop
    with pytest.raises(RuntimeError, match="display gone") as caught:
        callback.on_train_end(args, TrainerState(), TrainerControl())
    assert isinstance(caught.value.__context__, ApiException) and caught.value.__cause__ is None
    (message,) = errors_logged(caplog)
    assert message.startswith("Could not save final training state: POST adapters/")
