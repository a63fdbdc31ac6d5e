"""The kit's hub client against the local hub, over real loopback HTTP."""
import json
import warnings

import numpy as np
import pytest
from pydantic import BaseModel

from quelvar_sdk.dto.adapter import AdapterMeta, AdapterRevision
from quelvar_sdk.dto.deployment import Deployment, DeploymentCombinedUpdate, DeploymentInit
from quelvar_sdk.dto.resource import QuelvarMetaState, QuelvarResourceRef, QuelvarRevisionState
from quelvar_sdk.exceptions.api import ApiException, NotFoundException
from quelvar_sdk.hub import HubClient


@pytest.fixture
def client(hub):
    return HubClient(hub.url, tenant_id=7, project_id="12")


def test_adapter_revision_files_round_trip(hub, client, tmp_path):
    adapter = client.post("adapters", {"name": "colours"}, response_class=AdapterMeta)
    assert isinstance(adapter.id, int) and adapter.name == "colours"

    revision = client.post(f"adapters/{adapter.id}/revisions", {}, response_class=AdapterRevision)
    assert revision.state is QuelvarRevisionState.CREATED

    # Names that mean something in a URL arrive as the same names.
    names = {"meta.json": b"{}", "_quelvar/metrics/train metrics#1?.parquet": b"\x00\x01" * 70_000,
             "w%25 \u00e9t\u00e9.bin": b"", "deep/er/file.txt": b"text"}
    for index, (relative, content) in enumerate(names.items()):
        local = tmp_path / f"local-{index}"
        local.write_bytes(content)
        client.upload_file(f"adapters/{adapter.id}/revisions/{revision.id}/files/{relative}", str(local))
    base = f"adapters/{adapter.id}/revisions/{revision.id}"
    assert client.get(f"{base}/files") == sorted(names)
    for relative, content in names.items():
        with open(hub.file_path(adapter.id, revision.id, relative), "rb") as handle:
            assert handle.read() == content
    uploads = [request.raw_path for request in hub.requests if request.method == "PUT"]
    assert f"/{base}/files/_quelvar/metrics/train%20metrics%231%3F.parquet" in uploads
    assert f"/{base}/files/w%2525%20%C3%A9t%C3%A9.bin" in uploads

    # Integer and text identifiers both travel, each as itself.
    revision.state = QuelvarRevisionState.READY
    revision.dependencies = [QuelvarResourceRef(id=3, revision=41, type="model"),
                             QuelvarResourceRef(id="recipe-a", revision=None, type="recipe")]
    answered = client.put(base, revision, response_class=AdapterRevision)
    assert answered.id == revision.id and answered.state is QuelvarRevisionState.READY
    assert [(ref.id, ref.revision, ref.type) for ref in answered.dependencies] == [
        (3, 41, "model"), ("recipe-a", None, "recipe")]

    adapter.state, adapter.last_revision = QuelvarMetaState.READY, answered.id
    stored = client.put(f"adapters/{adapter.id}", adapter, response_class=AdapterMeta)
    assert (stored.state, stored.last_revision) == (QuelvarMetaState.READY, revision.id)
    assert client.get(f"adapters/{adapter.id}", response_class=AdapterMeta) == stored
    assert [item["id"] for item in client.get(f"adapters/{adapter.id}/revisions")] == [revision.id]


def test_deployment_lookup_creation_and_instance_updates(hub, client, recwarn):
    lookup = f"tenants/{client._tenant.id}/projects/{client._project.id}/deployments/chat prod"
    with pytest.raises(NotFoundException) as missing:
        client.get(lookup, response_class=Deployment, scope="names")
    assert missing.value.status_code == 404

    created = client.post("deployments", DeploymentInit(name="chat prod"), response_class=Deployment)
    found = client.get(lookup, response_class=Deployment, scope="names")
    assert found == created and found.name == "chat prod"
    assert hub.requests[-1].query == {"scope": ["names"]}

    # Another tenant or project does not see it; creating the same name again is refused.
    other = HubClient(hub.url, tenant_id=8, project_id="12")
    with pytest.raises(NotFoundException):
        other.get(f"tenants/8/projects/12/deployments/chat prod", response_class=Deployment, scope="names")
    with pytest.raises(ApiException) as duplicate:
        client.post("deployments", {"name": "chat prod"}, response_class=Deployment)
    assert duplicate.value.status_code == 409

    class Stats(BaseModel):
        models: dict

    # A record inside an untyped field, NumPy values and a nested list go out as plain JSON.
    update = DeploymentCombinedUpdate(
        metrics=Stats(models={"m1": {"counter": {"prompt_tokens_total": {"value": 0}}}}),
        shift_detection={"m1": {"text": {"p_value": np.float64(0.25), "scores": np.array([1.5, 2.0])}}},
        deployment_structure=[None])
    path = f"deployments/{created.id}/instance/0f0e-instance"
    assert client.put(path, update) == json.loads(json.dumps(client.get(path)))
    client.put(path, {"metrics": None})
    assert client.get(path) == {"metrics": None}
    updates = client.get(f"deployments/{created.id}/instances")
    assert updates["0f0e-instance"][0] == {
        "metrics": {"models": {"m1": {"counter": {"prompt_tokens_total": {"value": 0}}}}},
        "shift_detection": {"m1": {"text": {"p_value": 0.25, "scores": [1.5, 2.0]}}},
        "deployment_structure": [None]}
    assert [str(item.message) for item in recwarn.list] == []


@pytest.mark.parametrize("method, path, status, expected", [
    ("GET", "adapters/99", None, NotFoundException),
    ("GET", "no/such/route", None, NotFoundException),
    ("POST", "adapters", 500, ApiException),
    ("PUT", "adapters/1", 403, ApiException),
])
def test_error_statuses(hub, client, method, path, status, expected):
    if status is not None:
        hub.fail(method, path, status)
    with pytest.raises(expected) as raised:
        if method == "GET":
            client.get(path)
        elif method == "POST":
            client.post(path, {"name": "x"}, response_class=AdapterMeta)
        else:
            client.put(path, {"name": "x"}, response_class=AdapterMeta)
    assert raised.value.status_code == (status or 404)
    assert (type(raised.value) is NotFoundException) == (expected is NotFoundException)
    # An injected failure is answered once and changes nothing.
    if status is not None and method == "POST":
        assert client.post(path, {"name": "x"}, response_class=AdapterMeta).id == 1


@pytest.mark.parametrize("relative", ["../escape.txt", "a/../../b", "a//b", "./a"])
def test_hub_keeps_files_inside_the_revision(hub, client, tmp_path, relative):
    adapter = client.post("adapters", {"name": "a"}, response_class=AdapterMeta)
    revision = client.post(f"adapters/{adapter.id}/revisions", {}, response_class=AdapterRevision)
    local = tmp_path / "payload"
    local.write_bytes(b"x")
    with pytest.raises(ApiException) as refused:
        client.upload_file(f"adapters/{adapter.id}/revisions/{revision.id}/files/{relative}", str(local))
    assert refused.value.status_code == 400
    assert client.get(f"adapters/{adapter.id}/revisions/{revision.id}/files") == []


@pytest.mark.parametrize("record_class, fields", [
    (AdapterMeta, {"id": 7, "last_revision": 12}),
    (AdapterMeta, {"id": "7", "last_revision": "12"}),
    (AdapterRevision, {"id": 12}),
    (QuelvarResourceRef, {"id": 3, "revision": 5, "type": "model"}),
    (QuelvarResourceRef, {"id": "base", "revision": "v2", "type": "recipe"}),
    (Deployment, {"id": 40}),
])
def test_identifiers_take_text_or_integer(record_class, fields):
    record = record_class(**fields)
    for name, value in fields.items():
        assert getattr(record, name) == value and type(getattr(record, name)) is type(value)
    assert {name: value for name, value in json.loads(record.model_dump_json()).items() if name in fields} == fields
    with pytest.raises(ValueError):
        record_class(**{**fields, "id": 1.5})


def test_upload_counts_its_bytes_on_the_progress_display(fresh, recording_console, hub, client, tmp_path):
    from quelvar_sdk.fast.progress import ProgressWrapper

    display = ProgressWrapper(console=recording_console())
    seen = []
    update = display.update

    def watched_update(task_id, advance=None, **fields):
        update(task_id, advance=advance, **fields)
        state = display.get_task_progress(task_id)
        seen.append((state["description"], state["completed"], state["total"]))

    display.update = watched_update
    adapter = client.post("adapters", {"name": "a"}, response_class=AdapterMeta)
    revision = client.post(f"adapters/{adapter.id}/revisions", {}, response_class=AdapterRevision)
    local = tmp_path / "weights[red].bin"
    size = (5 << 20) // 2
    local.write_bytes(bytes(range(256)) * (size // 256))
    path = f"adapters/{adapter.id}/revisions/{revision.id}/files/weights.bin"
    client.upload_file(path, str(local), progress=display)
    shown = "[green]weights\\[red].bin"
    assert seen == [(shown, 1 << 20, size), (shown, 2 << 20, size), (shown, size, size)]
    assert display.tasks_state == {}
    with open(hub.file_path(adapter.id, revision.id, "weights.bin"), "rb") as handle:
        assert handle.read() == local.read_bytes()

    # A failed upload takes its task away too.
    hub.fail("PUT", ".*/files/.*", status=507)
    with pytest.raises(ApiException):
        client.upload_file(path, str(local), progress=display)
    assert display.tasks_state == {}
