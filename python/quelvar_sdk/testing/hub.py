"""A local hub: the hub's HTTP interface on 127.0.0.1, with everything stored on disk.

It answers the routes the kit's client uses for adapters, their revisions and
files, and deployments with their per-instance updates, so the tests and the
demo publish through the real client over real HTTP and read everything back.
Identifiers it hands out are integers; paths carry them in decimal.

Routes (paths relative to the server's root):

    POST adapters                                   create an adapter from {"name": ...}
    GET  adapters/<id>                              the adapter
    PUT  adapters/<id>                              update the adapter
    POST adapters/<id>/revisions                    create a revision (state "created")
    GET  adapters/<id>/revisions                    every revision of the adapter, oldest first
    GET  adapters/<id>/revisions/<rid>              the revision
    PUT  adapters/<id>/revisions/<rid>              update the revision
    PUT  adapters/<id>/revisions/<rid>/files/<path> store a file (raw body)
    GET  adapters/<id>/revisions/<rid>/files/<path> a stored file's content
    GET  adapters/<id>/revisions/<rid>/files        the stored files' paths, sorted
    GET  tenants/<t>/projects/<p>/deployments/<key> a deployment by name (?scope=names) or by id
    POST deployments                                create a deployment in the caller's tenant and project
    GET  deployments/<id>                           the deployment
    PUT  deployments/<id>/instance/<instance id>    the instance's latest update
    GET  deployments/<id>/instance/<instance id>    that update back
    GET  deployments/<id>/instances                 every instance's updates, oldest first
"""
import json
import os
import re
import tempfile
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, unquote, urlsplit

from quelvar_sdk.hub import PROJECT_HEADER, TENANT_HEADER

_MAX_JSON_BYTES = 64 << 20
_COPY_CHUNK_BYTES = 1 << 20


class _HubError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


@dataclass
class RecordedRequest:
    """One request as the hub received it: the decoded path, without its leading "/"."""

    method: str
    path: str
    query: Dict[str, List[str]]
    raw_path: str


@dataclass
class _Failure:
    method: str
    path_pattern: "re.Pattern[str]"
    status: int
    times: int


@dataclass
class _State:
    lock: threading.Lock = field(default_factory=threading.Lock)
    next_id: int = 1
    requests: List[RecordedRequest] = field(default_factory=list)
    failures: List[_Failure] = field(default_factory=list)


def _file_components(relative: str) -> List[str]:
    """The components of a stored file's path; a path that could leave the
    revision's directory, or that names nothing, is refused."""
    components = relative.split("/")
    if not relative or any(part in ("", ".", "..") or "\0" in part or "\\" in part for part in components):
        raise _HubError(400, f"invalid file path {relative!r}")
    return components


class LocalHub:
    """The local hub server. `with LocalHub(root) as hub:` serves until the block ends;
    `hub.url` is the base address for `HubClient`."""

    def __init__(self, root, host: str = "127.0.0.1", port: int = 0):
        self.root = os.fspath(root)
        os.makedirs(self.root, exist_ok=True)
        self._state = _State()
        self._server = ThreadingHTTPServer((host, port), self._handler_class())
        self._server.daemon_threads = True
        self._thread: Optional[threading.Thread] = None

    # --- lifecycle ---------------------------------------------------------

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> "LocalHub":
        self._thread = threading.Thread(target=self._server.serve_forever, name="local-hub", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def __enter__(self) -> "LocalHub":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # --- for tests ---------------------------------------------------------

    @property
    def requests(self) -> List[RecordedRequest]:
        """Every request received so far, in order of arrival."""
        with self._state.lock:
            return list(self._state.requests)

    def fail(self, method: str, path_pattern: str, status: int = 500, times: int = 1) -> None:
        """The next `times` requests of `method` whose decoded path matches the regular
        expression `path_pattern` in full are answered with `status` and change nothing."""
        with self._state.lock:
            self._state.failures.append(_Failure(method.upper(), re.compile(path_pattern), status, times))

    def file_path(self, adapter_id, revision_id, relative: str) -> str:
        """Where the hub keeps a revision's stored file."""
        return os.path.join(self._revision_dir(adapter_id, revision_id), "files", *_file_components(relative))

    # --- storage -----------------------------------------------------------

    def _adapter_dir(self, adapter_id) -> str:
        return os.path.join(self.root, "adapters", str(int(adapter_id)))

    def _revision_dir(self, adapter_id, revision_id) -> str:
        return os.path.join(self._adapter_dir(adapter_id), "revisions", str(int(revision_id)))

    def _deployment_dir(self, deployment_id) -> str:
        return os.path.join(self.root, "deployments", str(int(deployment_id)))

    @staticmethod
    def _read_json(path: str) -> Any:
        try:
            with open(path, encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            raise _HubError(404, "not found") from None

    @staticmethod
    def _write_json(path: str, value: Any) -> None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".", suffix=".tmp")
        try:
            with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
                json.dump(value, handle, indent=2)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise

    def _new_id(self) -> int:
        identifier = self._state.next_id
        self._state.next_id += 1
        return identifier

    @staticmethod
    def _merge(record: Dict[str, Any], body: Any) -> Dict[str, Any]:
        if not isinstance(body, dict):
            raise _HubError(400, "the body must be a JSON object")
        identifier = record["id"]
        record.update(body)
        record["id"] = identifier  # a resource keeps the identifier of its path
        return record

    def _deployments(self) -> List[Dict[str, Any]]:
        base = os.path.join(self.root, "deployments")
        if not os.path.isdir(base):
            return []
        return [self._read_json(os.path.join(base, name, "deployment.json"))
                for name in sorted(os.listdir(base), key=int)]

    # --- routes ------------------------------------------------------------

    def _route(self, method: str, parts: List[str], query: Dict[str, List[str]], headers, read_body) -> Tuple[int, Any]:
        """(status, JSON value or bytes) for one request; `parts` are the decoded
        path's segments, except that a file path stays whole as the last one."""
        number = re.compile(r"\d+\Z")

        def ident(text: str) -> int:
            if not number.match(text):
                raise _HubError(404, f"no resource {text!r}")
            return int(text)

        match (method, parts):
            case ("POST", ["adapters"]):
                body = read_body()
                identifier = self._new_id()
                record = {"id": identifier, "name": body.get("name") if isinstance(body, dict) else None,
                          "state": "created", "last_revision": None}
                self._write_json(os.path.join(self._adapter_dir(identifier), "adapter.json"), record)
                return 201, record
            case ("GET", ["adapters", adapter]):
                return 200, self._read_json(os.path.join(self._adapter_dir(ident(adapter)), "adapter.json"))
            case ("PUT", ["adapters", adapter]):
                path = os.path.join(self._adapter_dir(ident(adapter)), "adapter.json")
                record = self._merge(self._read_json(path), read_body())
                self._write_json(path, record)
                return 200, record
            case ("POST", ["adapters", adapter, "revisions"]):
                self._read_json(os.path.join(self._adapter_dir(ident(adapter)), "adapter.json"))
                read_body()
                identifier = self._new_id()
                record = {"id": identifier, "state": "created", "fingerprints": {}, "dependencies": []}
                self._write_json(os.path.join(self._revision_dir(adapter, identifier), "revision.json"), record)
                return 201, record
            case ("GET", ["adapters", adapter, "revisions"]):
                self._read_json(os.path.join(self._adapter_dir(ident(adapter)), "adapter.json"))
                base = os.path.join(self._adapter_dir(adapter), "revisions")
                names = sorted(os.listdir(base), key=int) if os.path.isdir(base) else []
                return 200, [self._read_json(os.path.join(base, name, "revision.json")) for name in names]
            case ("GET", ["adapters", adapter, "revisions", revision]):
                return 200, self._read_json(os.path.join(self._revision_dir(ident(adapter), ident(revision)),
                                                         "revision.json"))
            case ("PUT", ["adapters", adapter, "revisions", revision]):
                path = os.path.join(self._revision_dir(ident(adapter), ident(revision)), "revision.json")
                record = self._merge(self._read_json(path), read_body())
                self._write_json(path, record)
                return 200, record
            case ("GET", ["adapters", adapter, "revisions", revision, "files"]):
                files_dir = os.path.join(self._revision_dir(ident(adapter), ident(revision)), "files")
                self._read_json(os.path.join(self._revision_dir(adapter, revision), "revision.json"))
                found = []
                for directory, _, names in os.walk(files_dir):
                    for name in names:
                        found.append(os.path.relpath(os.path.join(directory, name), files_dir).replace(os.sep, "/"))
                return 200, sorted(found)
            case ("PUT", ["adapters", adapter, "revisions", revision, "files", relative]):
                revision_dir = self._revision_dir(ident(adapter), ident(revision))
                self._read_json(os.path.join(revision_dir, "revision.json"))
                target = self.file_path(adapter, revision, relative)
                read_body(into=target)
                return 201, {"path": relative, "size": os.path.getsize(target)}
            case ("GET", ["adapters", adapter, "revisions", revision, "files", relative]):
                target = self.file_path(ident(adapter), ident(revision), relative)
                try:
                    with open(target, "rb") as handle:
                        return 200, handle.read()
                except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
                    raise _HubError(404, f"no file {relative!r}") from None
            case ("GET", ["tenants", tenant, "projects", project, "deployments", key]):
                by_name = query.get("scope", [None])[-1] == "names"
                for record in self._deployments():
                    if (str(record["tenant"]) == tenant and str(record["project"]) == project
                            and (record["name"] == key if by_name else str(record["id"]) == key)):
                        return 200, record
                raise _HubError(404, f"no deployment {key!r}")
            case ("POST", ["deployments"]):
                body = read_body()
                if not isinstance(body, dict) or not isinstance(body.get("name"), str):
                    raise _HubError(400, "a deployment needs a name")
                tenant, project = headers.get(TENANT_HEADER), headers.get(PROJECT_HEADER)
                for record in self._deployments():
                    if (record["tenant"], record["project"], record["name"]) == (tenant, project, body["name"]):
                        raise _HubError(409, f"deployment {body['name']!r} exists")
                identifier = self._new_id()
                record = {"id": identifier, "name": body["name"], "tenant": tenant, "project": project}
                self._write_json(os.path.join(self._deployment_dir(identifier), "deployment.json"), record)
                return 201, record
            case ("GET", ["deployments", deployment]):
                return 200, self._read_json(os.path.join(self._deployment_dir(ident(deployment)), "deployment.json"))
            case ("PUT", ["deployments", deployment, "instance", instance]):
                base = self._deployment_dir(ident(deployment))
                self._read_json(os.path.join(base, "deployment.json"))
                body = read_body()
                updates_path = os.path.join(base, "instances.json")
                try:
                    updates = self._read_json(updates_path)
                except _HubError:
                    updates = {}
                updates.setdefault(instance, []).append(body)
                self._write_json(updates_path, updates)
                return 200, body
            case ("GET", ["deployments", deployment, "instance", instance]):
                base = self._deployment_dir(ident(deployment))
                self._read_json(os.path.join(base, "deployment.json"))
                try:
                    updates = self._read_json(os.path.join(base, "instances.json"))
                except _HubError:
                    updates = {}
                if instance not in updates:
                    raise _HubError(404, f"no update from instance {instance!r}")
                return 200, updates[instance][-1]
            case ("GET", ["deployments", deployment, "instances"]):
                base = self._deployment_dir(ident(deployment))
                self._read_json(os.path.join(base, "deployment.json"))
                try:
                    return 200, self._read_json(os.path.join(base, "instances.json"))
                except _HubError:
                    return 200, {}
        raise _HubError(404, f"no route {method} {'/'.join(parts)}")

    def _handle(self, request: BaseHTTPRequestHandler, method: str) -> None:
        split = urlsplit(request.path)
        path = unquote(split.path, errors="replace").lstrip("/")
        query = parse_qs(split.query)
        with self._state.lock:
            self._state.requests.append(RecordedRequest(method, path, query, split.path))
            failure = next((item for item in self._state.failures
                            if item.method == method and item.path_pattern.fullmatch(path)), None)
            if failure is not None:
                failure.times -= 1
                if failure.times <= 0:
                    self._state.failures.remove(failure)
        length = int(request.headers.get("Content-Length") or 0)
        consumed = False

        def read_body(into: Optional[str] = None):
            nonlocal consumed
            consumed = True
            if into is None:
                if length > _MAX_JSON_BYTES:
                    raise _HubError(413, "body too large")
                data = request.rfile.read(length) if length else b""
                try:
                    return json.loads(data) if data else None
                except ValueError:
                    raise _HubError(400, "the body is not JSON") from None
            os.makedirs(os.path.dirname(into), exist_ok=True)
            descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(into), prefix=".", suffix=".part")
            try:
                with os.fdopen(descriptor, "wb") as handle:
                    remaining = length
                    while remaining:
                        chunk = request.rfile.read(min(remaining, _COPY_CHUNK_BYTES))
                        if not chunk:
                            raise _HubError(400, "the body ended early")
                        handle.write(chunk)
                        remaining -= len(chunk)
                os.replace(temporary, into)
            except BaseException:
                os.unlink(temporary)
                raise
            return None

        try:
            if failure is not None:
                raise _HubError(failure.status, "injected failure")
            parts = path.split("/")
            # A stored file's path keeps its own "/" as one last segment.
            if len(parts) > 6 and parts[0] == "adapters" and parts[2] == "revisions" and parts[4] == "files":
                parts = parts[:5] + ["/".join(parts[5:])]
            with self._state.lock:
                status, value = self._route(method, parts, query, request.headers, read_body)
        except _HubError as error:
            status, value = error.status, {"detail": str(error)}
        except Exception as error:  # a fault of the hub itself: answer it rather than drop the connection
            status, value = 500, {"detail": f"{type(error).__name__}: {error}"}
        if not consumed and length and length <= _MAX_JSON_BYTES:
            request.rfile.read(length)
        if isinstance(value, bytes):
            payload, content_type = value, "application/octet-stream"
        else:
            payload, content_type = json.dumps(value).encode("utf-8"), "application/json"
        request.send_response(status)
        request.send_header("Content-Type", content_type)
        request.send_header("Content-Length", str(len(payload)))
        request.end_headers()
        request.wfile.write(payload)

    def _handler_class(self):
        hub = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                hub._handle(self, "GET")

            def do_POST(self):
                hub._handle(self, "POST")

            def do_PUT(self):
                hub._handle(self, "PUT")

            def log_message(self, format, *args):  # keep test and demo output clean
                pass

        return Handler
