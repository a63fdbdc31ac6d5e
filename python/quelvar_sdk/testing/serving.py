"""A stand-in for the serving engine's HTTP side, for the tests, the demo and the benchmarks.

The real engine needs GPUs; what the collector meets of it is a loopback HTTP
server answering "/health" and "/metrics". This stand-in answers both, with
metrics pages written by `prometheus_client` under the engine's own metric
names, label names and bucket bounds, so the parser sees exactly the text a
real engine produces:

- single-process order: each histogram's `_bucket` lines, then `_count`, then `_sum`
  (what the client library writes for its own registry);
- multi-process order: `_sum` first, then the buckets, then `_count` (what its
  multi-process collector writes). `PROMETHEUS_MULTIPROC_DIR` must be set before
  the library is imported, so that page comes from a process of its own.

The stand-in can be told to answer an error status (`StandInEngine.fail`), which
is how an engine that went down looks to the collector.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, Iterable, List, Optional, Sequence

# The engine's bucket bounds, as it declares them.
_TTFT_BUCKETS = [0.001, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0,
                 20.0, 40.0, 80.0, 160.0, 640.0, 2560.0]
_TOKEN_LATENCY_BUCKETS = [0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5,
                          10.0, 20.0, 40.0, 80.0]
_REQUEST_LATENCY_BUCKETS = [0.3, 0.5, 0.8, 1.0, 1.5, 2.0, 2.5, 5.0, 10.0, 15.0, 20.0, 30.0, 40.0, 50.0, 60.0,
                            120.0, 240.0, 480.0, 960.0, 1920.0, 7680.0]
_TOKEN_COUNT_BUCKETS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000]
_ITERATION_TOKEN_BUCKETS = [1, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384]
_PARAMS_N_BUCKETS = [1, 2, 5, 10, 20]

_FINISHED_REASONS = ("stop", "length", "abort")

_GAUGES = [
    ("vllm:num_requests_running", "Number of requests in model execution batches."),
    ("vllm:num_requests_waiting", "Number of requests waiting to be processed."),
    ("vllm:num_requests_swapped", "Number of requests swapped to CPU."),
    ("vllm:gpu_cache_usage_perc", "GPU KV-cache usage. 1 means 100 percent usage."),
    ("vllm:cpu_cache_usage_perc", "CPU KV-cache usage. 1 means 100 percent usage."),
]
_COUNTERS = [
    ("vllm:num_preemptions", "Cumulative number of preemption from the engine."),
    ("vllm:prompt_tokens", "Number of prefill tokens processed."),
    ("vllm:generation_tokens", "Number of generation tokens processed."),
    ("vllm:gpu_prefix_cache_queries", "GPU prefix cache queries, in terms of number of queried tokens."),
    ("vllm:gpu_prefix_cache_hits", "GPU prefix cache hits, in terms of number of cached tokens."),
]
_HISTOGRAMS = [
    ("vllm:time_to_first_token_seconds", "Histogram of time to first token in seconds.", _TTFT_BUCKETS),
    ("vllm:time_per_output_token_seconds", "Histogram of time per output token in seconds.",
     _TOKEN_LATENCY_BUCKETS),
    ("vllm:e2e_request_latency_seconds", "Histogram of e2e request latency in seconds.", _REQUEST_LATENCY_BUCKETS),
    ("vllm:request_queue_time_seconds", "Histogram of time spent in WAITING phase for request.",
     _REQUEST_LATENCY_BUCKETS),
    ("vllm:request_inference_time_seconds", "Histogram of time spent in RUNNING phase for request.",
     _REQUEST_LATENCY_BUCKETS),
    ("vllm:request_prefill_time_seconds", "Histogram of time spent in PREFILL phase for request.",
     _REQUEST_LATENCY_BUCKETS),
    ("vllm:request_decode_time_seconds", "Histogram of time spent in DECODE phase for request.",
     _REQUEST_LATENCY_BUCKETS),
    ("vllm:request_prompt_tokens", "Number of prefill tokens processed.", _TOKEN_COUNT_BUCKETS),
    ("vllm:request_generation_tokens", "Number of generation tokens processed.", _TOKEN_COUNT_BUCKETS),
    ("vllm:iteration_tokens_total", "Histogram of number of tokens per engine_step.", _ITERATION_TOKEN_BUCKETS),
    ("vllm:request_params_n", "Histogram of the n request parameter.", _PARAMS_N_BUCKETS),
    ("vllm:request_params_max_tokens", "Histogram of the max_tokens request parameter.", _TOKEN_COUNT_BUCKETS),
    ("vllm:request_max_num_generation_tokens", "Histogram of maximum number of requested generation tokens.",
     _TOKEN_COUNT_BUCKETS),
]


def _fill_registry(registry, models: Sequence[str], adapters: Sequence[str], requests: int, seed: int,
                   multiprocess: bool) -> None:
    """Declares the engine's metric families in `registry` and records `requests` made-up requests per model."""
    from prometheus_client import Counter, Gauge, Histogram

    labels = ["model_name", "engine"]
    # Gauges of a multi-process engine say how the processes' values combine.
    gauge_mode = {"multiprocess_mode": "mostrecent"} if multiprocess else {}
    gauges = {name: Gauge(name, text, labels, registry=registry, **gauge_mode) for name, text in _GAUGES}
    counters = {name: Counter(name, text, labels, registry=registry) for name, text in _COUNTERS}
    success = Counter("vllm:request_success", "Count of successfully processed requests.",
                      labels + ["finished_reason"], registry=registry)
    histograms = {name: Histogram(name, text, labels, buckets=buckets, registry=registry)
                  for name, text, buckets in _HISTOGRAMS}
    lora = Gauge("vllm:lora_requests_info", "Running stats on lora requests.",
                 ["max_lora", "waiting_lora_adapters", "running_lora_adapters"], registry=registry, **gauge_mode)

    rng = random.Random(seed)
    for engine, model in enumerate(models):
        label_values = {"model_name": model, "engine": str(engine)}
        gauges["vllm:num_requests_running"].labels(**label_values).set(rng.randint(0, 8))
        gauges["vllm:num_requests_waiting"].labels(**label_values).set(rng.randint(0, 4))
        gauges["vllm:num_requests_swapped"].labels(**label_values).set(0)
        gauges["vllm:gpu_cache_usage_perc"].labels(**label_values).set(rng.random())
        gauges["vllm:cpu_cache_usage_perc"].labels(**label_values).set(0.0)
        for name in counters:
            counters[name].labels(**label_values)
        for reason in _FINISHED_REASONS:
            success.labels(finished_reason=reason, **label_values)
        for name in histograms:
            histograms[name].labels(**label_values)
        for _ in range(requests):
            prompt, generated = rng.randint(4, 900), rng.randint(1, 400)
            counters["vllm:prompt_tokens"].labels(**label_values).inc(prompt)
            counters["vllm:generation_tokens"].labels(**label_values).inc(generated)
            counters["vllm:gpu_prefix_cache_queries"].labels(**label_values).inc(prompt)
            counters["vllm:gpu_prefix_cache_hits"].labels(**label_values).inc(rng.randint(0, prompt))
            success.labels(finished_reason=rng.choice(_FINISHED_REASONS), **label_values).inc()
            queue, prefill, decode = rng.expovariate(20), rng.expovariate(8), rng.expovariate(0.5)
            observed = {
                "vllm:time_to_first_token_seconds": queue + prefill,
                "vllm:time_per_output_token_seconds": decode / generated,
                "vllm:e2e_request_latency_seconds": queue + prefill + decode,
                "vllm:request_queue_time_seconds": queue,
                "vllm:request_inference_time_seconds": prefill + decode,
                "vllm:request_prefill_time_seconds": prefill,
                "vllm:request_decode_time_seconds": decode,
                "vllm:request_prompt_tokens": prompt,
                "vllm:request_generation_tokens": generated,
                "vllm:iteration_tokens_total": prompt + 1,
                "vllm:request_params_n": 1,
                "vllm:request_params_max_tokens": generated + rng.randint(0, 100),
                "vllm:request_max_num_generation_tokens": generated + rng.randint(0, 100),
            }
            for name, value in observed.items():
                histograms[name].labels(**label_values).observe(value)
    # The engine lists the active adapters joined by commas in one label value.
    lora.labels(max_lora=str(max(len(adapters), 1)), waiting_lora_adapters="",
                running_lora_adapters=",".join(adapters)).set(1.0)


def _single_process_page(models, adapters, requests, seed) -> str:
    from prometheus_client import CollectorRegistry, generate_latest

    registry = CollectorRegistry()
    _fill_registry(registry, models, adapters, requests, seed, multiprocess=False)
    return generate_latest(registry).decode("utf-8")


def _multiprocess_page_here(models, adapters, requests, seed) -> str:
    """Only in a process whose PROMETHEUS_MULTIPROC_DIR was set before prometheus_client was imported."""
    from prometheus_client import CollectorRegistry, generate_latest, multiprocess

    _fill_registry(None, models, adapters, requests, seed, multiprocess=True)
    registry = CollectorRegistry()
    multiprocess.MultiProcessCollector(registry)
    return generate_latest(registry).decode("utf-8")


def _child_command(arguments: dict) -> List[str]:
    return [sys.executable, "-m", "quelvar_sdk.testing.serving", json.dumps(arguments)]


def engine_metrics_page(models: Iterable[str] = ("tiny-chat",), adapters: Iterable[str] = (), requests: int = 20,
                        seed: int = 0, multiprocess: bool = False) -> str:
    """The text an engine serving `models` answers on "/metrics" after `requests` requests per model.

    With `multiprocess` the page is written by the client library's
    multi-process collector, in a child process of its own.
    """
    models, adapters = list(models), list(adapters)
    if not multiprocess:
        return _single_process_page(models, adapters, requests, seed)
    with tempfile.TemporaryDirectory() as directory:
        arguments = {"mode": "page", "models": models, "adapters": adapters, "requests": requests, "seed": seed}
        completed = subprocess.run(_child_command(arguments), capture_output=True, text=True, check=True,
                                   env={**os.environ, "PROMETHEUS_MULTIPROC_DIR": directory})
        return completed.stdout


class _EngineState:
    """What the stand-in answers: the page, or an error status with its text."""

    def __init__(self, page: str):
        self.page = page
        self.error: Optional[tuple] = None
        self.lock = threading.Lock()


def _make_handler(state: _EngineState):
    class Handler(BaseHTTPRequestHandler):
        def _answer(self, status: int, body: str, content_type: str = "text/plain; charset=utf-8") -> None:
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):  # noqa: N802 (the server's naming)
            with state.lock:
                error, page = state.error, state.page
            if self.path == "/health":
                self._answer(error[0] if error else 200, error[1] if error else "")
            elif self.path == "/metrics":
                if error:
                    self._answer(error[0], error[1])
                else:
                    self._answer(200, page, "text/plain; version=0.0.4; charset=utf-8")
            else:
                self._answer(404, "Not Found")

        def do_POST(self):  # noqa: N802
            # The stand-in's own control road: only the test or demo that started it talks here.
            if self.path != "/stand-in/error":
                self._answer(404, "Not Found")
                return
            length = int(self.headers.get("Content-Length") or 0)
            request = json.loads(self.rfile.read(length) or b"{}")
            with state.lock:
                state.error = (int(request["status"]), str(request.get("text", ""))) if request.get("status") else None
            self._answer(200, "")

        def log_message(self, *arguments):  # keep test output quiet
            pass

    return Handler


def _serve(page: str, port: int = 0) -> ThreadingHTTPServer:
    server = ThreadingHTTPServer(("127.0.0.1", port), _make_handler(_EngineState(page)))
    server.daemon_threads = True
    return server


class StandInEngine:
    """A loopback HTTP server standing for the serving engine: "/health" and "/metrics".

    Single-process pages are served from a thread of this process; with
    `multiprocess` a child process writes and serves the page. Use as a context
    manager, or call `start` and `stop`.
    """

    def __init__(self, models: Iterable[str] = ("tiny-chat",), adapters: Iterable[str] = (), requests: int = 20,
                 seed: int = 0, multiprocess: bool = False):
        self.models, self.adapters = list(models), list(adapters)
        self.requests, self.seed, self.multiprocess = requests, seed, multiprocess
        self.port: Optional[int] = None
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self._child: Optional[subprocess.Popen] = None
        self._directory: Optional[tempfile.TemporaryDirectory] = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "StandInEngine":
        if self.multiprocess:
            self._directory = tempfile.TemporaryDirectory()
            arguments = {"mode": "serve", "models": self.models, "adapters": self.adapters,
                         "requests": self.requests, "seed": self.seed}
            self._child = subprocess.Popen(_child_command(arguments), stdout=subprocess.PIPE, text=True,
                                           env={**os.environ, "PROMETHEUS_MULTIPROC_DIR": self._directory.name})
            line = self._child.stdout.readline()
            if not line:
                self.stop()
                raise RuntimeError("the multi-process stand-in engine did not start")
            self.port = int(line)
        else:
            page = _single_process_page(self.models, self.adapters, self.requests, self.seed)
            self._server = _serve(page)
            self.port = self._server.server_address[1]
            self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
            self._thread.start()
        return self

    def fail(self, status: int = 503, text: str = "Service Unavailable") -> None:
        """From now on answer `status` with `text` on both endpoints; status 0 answers normally again."""
        body = json.dumps({"status": status, "text": text}).encode()
        request = urllib.request.Request(self.url + "/stand-in/error", data=body, method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()

    def page(self) -> str:
        with urllib.request.urlopen(self.url + "/metrics", timeout=10) as answer:
            return answer.read().decode("utf-8")

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._child is not None:
            self._child.terminate()
            try:
                self._child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._child.kill()
                self._child.wait()
            self._child.stdout.close()
            self._child = None
        if self._directory is not None:
            self._directory.cleanup()
            self._directory = None

    def __enter__(self) -> "StandInEngine":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


def _child_main(arguments: Dict) -> None:
    page = _multiprocess_page_here(arguments["models"], arguments["adapters"], arguments["requests"],
                                   arguments["seed"])
    if arguments["mode"] == "page":
        sys.stdout.write(page)
        return
    server = _serve(page)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    _child_main(json.loads(sys.argv[1]))
