"""The collector against the stand-in serving engine and the local hub server, end to end."""
import json
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from quelvar_sdk.dto.deployment import DeploymentArgs
from quelvar_sdk.exceptions.api import ApiException
from quelvar_sdk.hub import HubClient
from quelvar_sdk.testing.serving import StandInEngine

from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under

# The sign that opens the deployment lines, as each output writes it.
ROBOT = {"utf-8:strict": "\U0001F916", "ascii:strict": "?"}


@pytest.fixture(scope="module")
def collector(interceptor):
    # Imported once the request stand-in is on the path (the deployment conftest puts it there).
    from quelvar_sdk.fast.deployment import collector

    return collector


@pytest.fixture
def client(hub):
    return HubClient(hub.url, tenant_id=7, project_id=12)


def launch_args(name="chat-prod", recipe_paths=None, structure=None):
    """The launch arguments as the launcher hands them: JSON texts, not the kit's mappings."""
    return SimpleNamespace(deployment_name=name, recipe_paths=json.dumps(recipe_paths or {}),
                           deployment_structure=json.dumps(structure))


@pytest.fixture
def own_handler(monkeypatch, collector, interceptor):
    """A handler of the test's own in the collector's global, with no worker running."""
    handler = interceptor.ShiftDetectionRequestHandler()
    monkeypatch.setattr(collector, "quelvar_shift_detection_handler", handler)
    return handler


def collector_threads():
    """The running collector threads, by the name the threading module gives a thread after its target."""
    return [thread for thread in threading.enumerate() if thread.name.endswith("(wait_start_collector_thread)")]


def collector_threads_after(action):
    """Threads the action leaves running. The local hub answers each request on
    a thread of its own, which may still be closing its connection when the
    action returns; those are the hub's, not the collector's."""
    before = set(threading.enumerate())
    action()
    return [thread for thread in threading.enumerate()
            if thread not in before and not thread.name.endswith("(process_request_thread)")]


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("condition not met in time")


def instance_updates(hub, client, deployment_id):
    return client.get(f"deployments/{deployment_id}/instances") or {}


def test_instance_id_is_a_canonical_version_4_uuid(collector):
    import uuid

    parsed = uuid.UUID(collector.INSTANCE_ID)
    assert parsed.version == 4 and str(parsed) == collector.INSTANCE_ID


def test_start_collector_creates_a_missing_deployment_then_finds_it(collector, own_handler, hub, client, capsys,
                                                                    monkeypatch):
    monkeypatch.setattr(collector, "get_gpu_free_memory_percentage_torch", lambda: 0.5)
    # The collector thread would wait for an engine that is not there: keep it from starting.
    monkeypatch.setattr(collector, "wait_start_collector_thread", lambda *arguments: None)
    deployment_args = DeploymentArgs(port=1, max_memory_utilization=0.9)

    collector.start_collector(launch_args(), deployment_args, client)
    out = capsys.readouterr().out
    assert "\U0001F916 Deployment not found in your quelvar instance. Create a new one..." in out
    assert deployment_args.max_memory_utilization == pytest.approx(0.45)
    created = [request for request in hub.requests if request.method == "POST"]
    assert len(created) == 1 and created[0].path == "deployments"
    assert client.get("tenants/7/projects/12/deployments/chat-prod", scope="names")["name"] == "chat-prod"

    collector.start_collector(launch_args(), deployment_args, client)
    out = capsys.readouterr().out
    assert "\U0001F916 Deployment found in your quelvar instance. Connect to existing one..." in out
    assert len([request for request in hub.requests if request.method == "POST"]) == 1
    assert deployment_args.max_memory_utilization == pytest.approx(0.225)
    lookups = [(request.path, request.query) for request in hub.requests if request.method == "GET"]
    assert lookups[:1] + lookups[2:] == [("tenants/7/projects/12/deployments/chat-prod", {"scope": ["names"]})] * 2


def test_start_collector_refuses_a_name_with_a_slash_before_asking_the_hub(collector, own_handler, hub, client):
    with pytest.raises(ValueError, match="may not contain"):
        collector.start_collector(launch_args(name="team/chat"), DeploymentArgs(port=1), client)
    assert hub.requests == []


def test_start_collector_lets_a_failed_lookup_through_and_starts_nothing(collector, own_handler, hub, client):
    hub.fail("GET", r".*", status=500)
    caught = []

    def start():
        with pytest.raises(ApiException) as error:
            collector.start_collector(launch_args(), DeploymentArgs(port=1), client)
        caught.append(error.value)

    started = collector_threads_after(start)
    assert started == []
    (error,) = caught
    assert type(error) is ApiException and error.status_code == 500
    assert str(error).startswith("GET tenants/7/projects/12/deployments/chat-prod failed with status 500: ")
    assert [request.method for request in hub.requests] == ["GET"]


def test_a_memory_setting_with_brackets_is_shown_as_written(collector, own_handler, client, capsys, monkeypatch,
                                                           wide_console):
    monkeypatch.setattr(collector, "wait_start_collector_thread", lambda *arguments: None)
    monkeypatch.setattr(collector, "get_gpu_free_memory_percentage_torch", lambda: None)
    collector.start_collector(launch_args(), SimpleNamespace(port=1, max_memory_utilization="[/x] [a-z]"), client)
    assert ("GPU memory share unavailable; max_memory_utilization left at [/x] [a-z]"
            in capsys.readouterr().out.splitlines())


def test_without_a_gpu_share_the_memory_setting_stays(collector, own_handler, client, capsys, monkeypatch):
    monkeypatch.setattr(collector, "wait_start_collector_thread", lambda *arguments: None)
    deployment_args = DeploymentArgs(port=1, max_memory_utilization=0.9)
    collector.start_collector(launch_args(), deployment_args, client)
    out = capsys.readouterr().out
    # The CPU build of the tensor library here has no usable CUDA device.
    assert "CUDA not available" in out
    assert "GPU memory share unavailable; max_memory_utilization left at 0.9" in out
    assert deployment_args.max_memory_utilization == 0.9


def test_gpu_share_without_the_tensor_library(collector, capsys, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "torch", None)
    assert collector.get_gpu_free_memory_percentage_torch() is None
    assert capsys.readouterr().out.strip() == "PyTorch not installed"


class RecordingTime:
    """The collector's `time` module in a test: sleeps are recorded and shortened."""

    def __init__(self, on_sleep=None):
        self.sleeps = []
        self.on_sleep = on_sleep

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))
        time.sleep(0.01)


def test_health_wait_pauses_between_unready_answers_then_collects(collector, own_handler, hub, client, capsys,
                                                                   monkeypatch):
    deployment = client.post("deployments", {"name": "wait"})
    with StandInEngine() as engine:
        engine.fail(503, "warming up")

        def recover(count):
            if count == 3:
                engine.fail(0)

        clock = RecordingTime(recover)
        monkeypatch.setattr(collector, "time", clock)
        passes = []
        monkeypatch.setattr(collector, "collect_metrics_loop", lambda *arguments: passes.append(arguments))
        collector.wait_start_collector_thread(engine.port, client, SimpleNamespace(id=deployment["id"]), None, 5)
    assert clock.sleeps[:3] == [2.0, 2.0, 2.0]
    assert passes == [(5, client, passes[0][2], None, engine.port)]
    assert "Starting collector" in capsys.readouterr().out


def reference_store(rows=24, assistant_rows=4, width=8, seed=0):
    rng = np.random.RandomState(seed)
    roles = np.array([2] * assistant_rows + [1] * (rows - assistant_rows), dtype=np.int64)
    return {"train": rng.normal(size=(rows, width)).astype(np.float32), "train_roles": roles,
            "test": rng.normal(size=(4, width)).astype(np.float32)}


def live_ring(count, width=8, shift=0.0, seed=1):
    rng = np.random.RandomState(seed)
    return {"live": [(rng.normal(size=width) + shift).tolist() for _ in range(count)]}


def run_loop_until(collector, client, hub, engine, deployment_id, passes, structure=None, failure="engine stopped"):
    """Runs the loop on a thread until the hub holds `passes` updates, then fails the engine and joins it."""
    thread = threading.Thread(target=collector.collect_metrics_loop,
                              args=(0.05, client, SimpleNamespace(id=deployment_id), structure, engine.port))
    thread.start()
    try:
        wait_for(lambda: len(instance_updates(hub, client, deployment_id).get(collector.INSTANCE_ID, [])) >= passes)
    finally:
        engine.fail(503, failure)
        thread.join(timeout=60)
    assert not thread.is_alive()
    return instance_updates(hub, client, deployment_id)[collector.INSTANCE_ID]


def test_collection_loop_reports_metrics_and_shift_results_until_the_engine_fails(
        collector, own_handler, hub, client, capsys, wide_console):
    handler = own_handler
    handler.train_test_embeddings = {
        "chat": {"text": reference_store(), "image": reference_store(rows=19, assistant_rows=4)},
        "quiet": {"text": reference_store()},
    }
    handler.live_embeddings = {
        "chat": {"text": live_ring(20), "image": live_ring(20)},
        "quiet": {"text": live_ring(15), "image": live_ring(0)},
        "unknown": {"text": live_ring(30), "image": live_ring(0)},
    }
    deployment = client.post("deployments", {"name": "loop"})
    with StandInEngine(models=["chat", "quiet"], adapters=["support", "billing"]) as engine:
        updates = run_loop_until(collector, client, hub, engine, deployment["id"], passes=2,
                                 structure={"replicas": 1})
    out = capsys.readouterr().out
    assert "Skipping image shift detection for chat: only 15/16 training samples" in out
    assert "Skipping text shift detection for quiet: only 15/16 samples" in out
    assert "Error collecting metrics: engine stopped. System is unhealthy" in out
    for update in updates:
        assert set(update["metrics"]["models"]) == {"chat", "quiet"}
        chat = update["metrics"]["models"]["chat"]["metrics"]
        assert chat["counter"]["prompt_tokens_total"]["value"] > 0
        latency = chat["histogram"]["time_to_first_token_seconds"]
        assert latency["count"] == 20.0 and latency["sum"] > 0 and list(latency["buckets"])[-1] == "+Inf"
        assert set(update["shift_detection"]) == {"chat"}
        assert set(update["shift_detection"]["chat"]) == {"text"}
        assert update["shift_detection"]["chat"]["text"]["valid"] is True
        assert update["shift_detection"]["chat"]["text"]["n_reference"] == 20
        assert update["deployment_structure"] == [{"replicas": 1}]


def test_models_without_counters_get_both_at_zero(collector, own_handler, hub, client, monkeypatch):
    from quelvar_sdk.fast.deployment.metrics.parser import parse_vllm_stats

    page = ("# TYPE vllm:num_requests_running gauge\n"
            'vllm:num_requests_running{model_name="m1"} 2\n'
            "# TYPE vllm:prompt_tokens_total counter\n"
            'vllm:prompt_tokens_total{model_name="m2"} 7\n')
    monkeypatch.setattr(collector, "parse_vllm_stats", lambda text: parse_vllm_stats(page))
    deployment = client.post("deployments", {"name": "counters"})
    with StandInEngine() as engine:
        update = run_loop_until(collector, client, hub, engine, deployment["id"], passes=1)[0]
    models = update["metrics"]["models"]
    assert models["m1"]["metrics"]["counter"] == {"prompt_tokens_total": {"value": 0},
                                                  "generation_tokens_total": {"value": 0}}
    assert models["m2"]["metrics"]["counter"] == {"prompt_tokens_total": {"value": 7.0},
                                                  "generation_tokens_total": {"value": 0}}
    assert update["shift_detection"] == {} and update["deployment_structure"] == [None]


def test_one_failing_comparison_costs_only_its_own_result(collector, own_handler, hub, client, capsys, wide_console):
    broken = reference_store()
    del broken["train_roles"]
    own_handler.train_test_embeddings = {"a": {"text": broken, "image": reference_store()},
                                         "b": {"text": reference_store()}}
    own_handler.live_embeddings = {"a": {"text": live_ring(16), "image": live_ring(16)},
                                   "b": {"text": live_ring(16, shift=3.0)}}
    deployment = client.post("deployments", {"name": "guarded"})
    with StandInEngine() as engine:
        update = run_loop_until(collector, client, hub, engine, deployment["id"], passes=1)[0]
    assert "Shift detection failed for a/text: 'train_roles'" in capsys.readouterr().out
    assert set(update["shift_detection"]) == {"a", "b"}
    assert set(update["shift_detection"]["a"]) == {"image"}
    assert update["shift_detection"]["b"]["text"]["shift_detected"] is True
    assert update["metrics"]["models"]["tiny-chat"]["metrics"]["gauge"]


BRACKETS = "[/x] [a-z]"


def test_outside_text_in_the_loops_lines_is_shown_as_written(collector, own_handler, hub, client, capsys,
                                                              wide_console, monkeypatch):
    class Unreadable(dict):
        """A reference whose arrays cannot be read."""

        def __getitem__(self, key):
            raise KeyError(BRACKETS)

    # The standard output here is strict UTF-8: a lone surrogate is written with replacement.
    own_handler.train_test_embeddings = {BRACKETS: {"text": reference_store()}, "[a-z]": {"text": Unreadable()},
                                         "half\ud800": {"text": reference_store()}}
    own_handler.live_embeddings = {BRACKETS: {"text": live_ring(15)}, "[a-z]": {"text": live_ring(16)},
                                   "half\ud800": {"text": live_ring(3)}}
    parse = collector.parse_vllm_stats
    calls = []

    def failing_once(text):
        calls.append(text)
        if len(calls) == 1:
            raise RuntimeError(BRACKETS)
        return parse(text)

    monkeypatch.setattr(collector, "parse_vllm_stats", failing_once)
    deployment = client.post("deployments", {"name": "brackets"})
    with StandInEngine() as engine:
        run_loop_until(collector, client, hub, engine, deployment["id"], passes=1, failure=BRACKETS)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"Error in metrics collection loop: {BRACKETS}"
    assert f"Skipping text shift detection for {BRACKETS}: only 15/16 samples" in lines
    assert f"Shift detection failed for [a-z]/text: '{BRACKETS}'" in lines
    assert "Skipping text shift detection for half?: only 3/16 samples" in lines
    assert lines[-1] == f"Error collecting metrics: {BRACKETS}. System is unhealthy"


def test_an_unreachable_engine_is_reported_and_tried_again(collector, own_handler, client, capsys, monkeypatch,
                                                           wide_console):
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]

    def stop_after_two(count):
        if count == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr(collector, "time", RecordingTime(stop_after_two))
    with pytest.raises(KeyboardInterrupt):
        collector.collect_metrics_loop(3, client, SimpleNamespace(id=1), None, port)
    lines = [line for line in capsys.readouterr().out.splitlines() if line]
    assert len(lines) == 2 and all(line.startswith("Error in metrics collection loop: ") for line in lines)
    assert "Connection refused" in lines[0] or "Max retries exceeded" in lines[0]


@pytest.fixture
def one_torch_thread():
    """Embedding on one thread: on a busy shared machine, many threads per encode only wait on each other."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_end_to_end_with_live_requests_and_recipe_references(
        collector, interceptor, hub, client, tmp_path, text_embedding_model_dir, capsys, wide_console, monkeypatch,
        one_torch_thread):
    """Start-up loads the recipe's references, real requests fill the live ring through the
    worker, and every pass reports metrics and the shift result until the engine fails."""
    import datasets

    from quelvar_sdk.fast.inspect import load_code_from_string
    from quelvar_sdk.fast.ood.embeddings import compute_embeddings
    from quelvar_sdk.testing import build_chat_dataset, build_recipe, write_reference_files
    from quelvar_sdk.testing.data import RECIPE_FUNCTION_NAME, RECIPE_SOURCE
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    # Twelve rows give twelve user and eight system messages: enough non-assistant references.
    splits = datasets.load_from_disk(build_chat_dataset(tmp_path / "data", train_rows=12, test_rows=2))
    preprocess = load_code_from_string(source_code=RECIPE_SOURCE, function_name=RECIPE_FUNCTION_NAME)
    results = {split: compute_embeddings(splits[split], preprocess, text_embedding_model_dir, text_embedding_model_dir)
               for split in ("train", "test")}
    recipe = write_reference_files(build_recipe(tmp_path / "recipe"), results["train"], results["test"],
                                   text_embedding_model_dir, text_embedding_model_dir)

    handler = interceptor.ShiftDetectionRequestHandler()
    monkeypatch.setattr(collector, "quelvar_shift_detection_handler", handler)
    with StandInEngine(models=["tiny-chat"]) as engine:
        collector.start_collector(launch_args(name="e2e", recipe_paths={"tiny-chat": recipe}, structure={"gpus": 0}),
                                  DeploymentArgs(port=engine.port), client, interval_seconds=0.2)
        threads = collector_threads()
        try:
            assert len(threads) == 1 and not threads[0].daemon
            for index in range(16):
                handler.handle_chat_completion_request(ChatCompletionRequest(
                    model="tiny-chat", messages=[{"role": "user", "content": f"Which colour has row {index}?"}]))
                # One at a time, so the queue never drops a message, however slow the machine.
                handler.live_messages_queue.join()
            deployment = client.get("tenants/7/projects/12/deployments/e2e", scope="names")
            wait_for(lambda: any(update["shift_detection"] for update in instance_updates(
                hub, client, deployment["id"]).get(collector.INSTANCE_ID, [])), timeout=180)
        finally:
            # The thread ends only on an error status: answer one whatever happened above.
            engine.fail(500, "gone")
            for thread in threads:
                thread.join(timeout=60)
        assert not threads[0].is_alive()
    updates = instance_updates(hub, client, deployment["id"])[collector.INSTANCE_ID]
    reported = [update for update in updates if update["shift_detection"]][-1]
    result = reported["shift_detection"]["tiny-chat"]["text"]
    assert result["valid"] is True and result["n_live"] >= 16
    assert reported["deployment_structure"] == [{"gpus": 0}]
    assert "tiny-chat" in reported["metrics"]["models"]


class RefusedSubtraction:
    """A memory figure whose subtraction fails with brackets in its message."""

    def __sub__(self, other):
        raise RuntimeError("[/x] [a-z]")


def fake_cuda(total, reserved, available=True):
    """Stands for a CUDA device, which this machine has none of: only what the query reads."""
    cuda = SimpleNamespace(is_available=lambda: available, current_device=lambda: 0,
                           get_device_properties=lambda device: SimpleNamespace(total_memory=total),
                           memory_reserved=lambda device: reserved)
    return SimpleNamespace(cuda=cuda)


@pytest.mark.parametrize("device, share, message", [
    (fake_cuda(1000, 250), 0.75, ""),
    (fake_cuda(1000, 0), 1.0, ""),
    (fake_cuda(0, 0), None, "Error: Total GPU memory is 0"),
    (fake_cuda(1000, 0, available=False), None, "CUDA not available"),
    (fake_cuda(1000, "lots"), None, "Error getting GPU memory via PyTorch: unsupported operand type(s) for -: "
                                    "'int' and 'str'"),
    (fake_cuda(RefusedSubtraction(), 0), None, "Error getting GPU memory via PyTorch: [/x] [a-z]"),
])
def test_gpu_free_share(collector, monkeypatch, capsys, wide_console, device, share, message):
    import sys

    monkeypatch.setitem(sys.modules, "torch", device)
    assert collector.get_gpu_free_memory_percentage_torch() == share
    assert capsys.readouterr().out.strip() == message


# Every line of the collector that carries outside text (an error, a served
# model's name, a setting, the engine's answer) and the fixed lines with a
# non-ASCII sign, written by one child interpreter whose standard output is
# strict: each line is written with replacement where the output cannot take a
# character, and the collector goes on to its next line and its return.
COLLECTOR_LINES = """
import sys
from types import SimpleNamespace

from quelvar_sdk.testing import add_serving_engine_standin_to_path

add_serving_engine_standin_to_path()
from quelvar_sdk.fast.deployment import collector
from quelvar_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
from quelvar_sdk.hub import HubClient
from quelvar_sdk.testing.hub import LocalHub
from quelvar_sdk.testing.serving import StandInEngine


def refused(*arguments):
    raise RuntimeError(OUTSIDE_TEXT)


sys.modules["torch"] = SimpleNamespace(cuda=SimpleNamespace(is_available=refused))
print("share:", collector.get_gpu_free_memory_percentage_torch())
del sys.modules["torch"]

handler = collector.quelvar_shift_detection_handler = ShiftDetectionRequestHandler()
collector.get_gpu_free_memory_percentage_torch = lambda: None
collector.wait_start_collector_thread = lambda *arguments: None
launch = SimpleNamespace(deployment_name="chat-prod", recipe_paths="{}", deployment_structure="null")
with LocalHub("hub") as hub:
    client = HubClient(hub.url, tenant_id=7, project_id=12)
    for _ in range(2):
        collector.start_collector(launch, SimpleNamespace(port=1, max_memory_utilization=OUTSIDE_TEXT), client)


class Unreadable(dict):
    def __getitem__(self, key):
        raise RuntimeError(OUTSIDE_TEXT)


handler.train_test_embeddings = {OUTSIDE_TEXT: {"text": {}}, "broken": {"text": Unreadable()}}
handler.live_embeddings = {OUTSIDE_TEXT: {"text": {"live": [[0.0] * 4] * 3}},
                           "broken": {"text": {"live": [[0.0] * 4] * 16}}}
# Every pass fails at its update, which costs the pass and not the loop; the
# engine fails after the second, which ends it.
refusing_hub = SimpleNamespace(put=refused)
with StandInEngine() as engine:
    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        if len(sleeps) == 2:
            engine.fail(503, "engine-\\u00e9-stopped")

    collector.time = SimpleNamespace(sleep=sleep)
    try:
        collector.collect_metrics_loop(0, refusing_hub, SimpleNamespace(id=1), None, engine.port)
    except SystemExit as ended:
        print("loop ended:", ended.code)
"""


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
def test_collector_lines_are_written_as_the_output_can_take_them(output, tmp_path):
    result = run_under(output, COLLECTOR_LINES, cwd=tmp_path)
    outside, robot, letter = WRITTEN_TEXT[output], ROBOT[output], WRITTEN_TEXT[output].split("-")[1]
    assert_lines_held(
        result,
        f"Error getting GPU memory via PyTorch: {outside}\nshare: None\n",
        f"{robot} Deployment not found in your quelvar instance. Create a new one...\n",
        f"{robot} Deployment found in your quelvar instance. Connect to existing one...\n",
        f"GPU memory share unavailable; max_memory_utilization left at {outside}\n",
        f"Error in metrics collection loop: {outside}\n",
        f"Skipping text shift detection for {outside}: only 3/16 samples\n",
        f"Shift detection failed for broken/text: {outside}\n",
        f"Error collecting metrics: engine-{letter}-stopped. System is unhealthy\nloop ended: 1\n",
    )
