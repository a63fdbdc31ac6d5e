"""The kit's client for the hub's HTTP interface.

Every call takes a path relative to the hub's interface ("adapters/7/revisions").
The client percent-encodes the whole path once, keeping "/", so callers write
identifiers and names as plain text and never encode anything themselves.
Records go out as JSON and come back parsed into the record class the caller
names; a 404 raises `NotFoundException`, any other error status `ApiException`.
"""
import json
import os
from collections.abc import Mapping
from typing import Any, Iterator, Optional, Type, Union
from urllib.parse import quote

import requests
from pydantic import BaseModel
from pydantic_core import to_jsonable_python
from rich.markup import escape

from quelvar_sdk.exceptions.api import ApiException, NotFoundException

Identifier = Union[str, int]

# Headers that tell the hub which tenant and project a request acts in, for
# routes whose path does not name them (creating a deployment, for one).
TENANT_HEADER = "X-Quelvar-Tenant"
PROJECT_HEADER = "X-Quelvar-Project"

_UPLOAD_CHUNK_BYTES = 1 << 20


class HubScope(BaseModel):
    """The tenant or project the client acts in."""

    id: Identifier


def _plain_value(value: Any) -> Any:
    """Values pydantic cannot serialise on its own: array-likes (NumPy arrays and
    scalars, tensors) become lists or numbers; anything else is an error."""
    if hasattr(value, "tolist"):
        return value.tolist()
    if hasattr(value, "item"):
        return value.item()
    raise TypeError(f"Object of type {type(value).__name__} cannot be sent to the hub")


def to_json_body(body: Any) -> Any:
    """A request body as plain JSON values. Records are dumped with serialisation
    warnings off: a record whose field holds a value of another type than its
    annotation (an integer in a text field, a nested record in an `Any` field)
    is sent as the value it holds."""
    if isinstance(body, BaseModel):
        return body.model_dump(mode="json", warnings=False, fallback=_plain_value)
    if isinstance(body, Mapping):
        return {str(key): to_json_body(value) for key, value in body.items()}
    if isinstance(body, (list, tuple)):
        return [to_json_body(item) for item in body]
    return to_jsonable_python(body, fallback=_plain_value)


class HubClient:
    """A client of one hub, acting in one tenant and project."""

    def __init__(self, base_url: str, tenant_id: Identifier, project_id: Identifier, timeout: float = 60.0):
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self._tenant = HubScope(id=tenant_id)
        self._project = HubScope(id=project_id)

    # --- paths and answers -------------------------------------------------

    def url(self, path: str) -> str:
        """The address of a relative hub path, percent-encoded whole with "/" kept.
        Segments made only of dots are encoded too: left plain, the URL layer would
        fold "a/../b" into "b" and the request would reach another resource."""
        segments = quote(str(path).lstrip("/"), safe="/").split("/")
        return self.base_url + "/" + "/".join(
            segment.replace(".", "%2E") if segment in (".", "..") else segment for segment in segments)

    def _headers(self) -> dict:
        return {TENANT_HEADER: str(self._tenant.id), PROJECT_HEADER: str(self._project.id)}

    def _request(self, method: str, path: str, **keywords) -> requests.Response:
        headers = self._headers()
        headers.update(keywords.pop("headers", {}))
        response = requests.request(method, self.url(path), headers=headers, timeout=self.timeout, **keywords)
        if response.status_code >= 400:
            message = f"{method} {path} failed with status {response.status_code}: {response.text}"
            if response.status_code == 404:
                raise NotFoundException(message, status_code=404)
            raise ApiException(message, status_code=response.status_code)
        return response

    @staticmethod
    def _parse(response: requests.Response, response_class: Optional[Type[BaseModel]]) -> Any:
        if not response.content:
            data = None
        else:
            data = response.json()
        if response_class is None:
            return data
        return response_class.model_validate(data)

    def _send(self, method: str, path: str, body: Any, response_class: Optional[Type[BaseModel]]) -> Any:
        payload = json.dumps(to_json_body(body))
        response = self._request(method, path, data=payload.encode("utf-8"),
                                 headers={"Content-Type": "application/json"})
        return self._parse(response, response_class)

    # --- operations --------------------------------------------------------

    def get(self, path: str, response_class: Optional[Type[BaseModel]] = None, scope: Optional[str] = None) -> Any:
        """Reads a resource. `scope` names how the path's last segment identifies it
        ("names": by name rather than by identifier)."""
        params = {"scope": scope} if scope is not None else None
        return self._parse(self._request("GET", path, params=params), response_class)

    def post(self, path: str, body: Any, response_class: Optional[Type[BaseModel]] = None) -> Any:
        """Creates a resource from a mapping or a record."""
        return self._send("POST", path, body, response_class)

    def put(self, path: str, body: Any, response_class: Optional[Type[BaseModel]] = None) -> Any:
        """Replaces or updates a resource with a mapping or a record."""
        return self._send("PUT", path, body, response_class)

    def upload_file(self, path: str, local_file: Union[str, os.PathLike], progress: Any = None) -> None:
        """Stores a local file's content at `path`. The file is streamed; with a
        progress display, a task counts the bytes sent and goes when the upload ends."""
        size = os.path.getsize(local_file)
        task = None
        if progress is not None:
            # A file name is text, not markup: "[x]" in a name shows as written.
            task = progress.add_task(f"[green]{escape(os.path.basename(os.fspath(local_file)))}", total=size)
        try:
            with open(local_file, "rb") as handle:
                self._request("PUT", path, data=_FileBody(handle, size, progress, task),
                              headers={"Content-Type": "application/octet-stream"})
        finally:
            if task is not None:
                progress.remove_task(task)


class _FileBody:
    """An upload body of a fixed length: requests sends it with that length (never
    chunked), in blocks of 1 MiB, and each block advances the progress task.
    Reading stops at the length taken before the upload, so a file that grows
    meanwhile still matches the announced length."""

    def __init__(self, handle, size: int, progress: Any, task: Any):
        self._handle = handle
        self._size = size
        self._progress = progress
        self._task = task

    def __len__(self) -> int:
        return self._size

    def __iter__(self) -> Iterator[bytes]:
        remaining = self._size
        while remaining:
            chunk = self._handle.read(min(remaining, _UPLOAD_CHUNK_BYTES))
            if not chunk:
                return
            remaining -= len(chunk)
            yield chunk
            if self._task is not None:
                self._progress.update(self._task, advance=len(chunk))
