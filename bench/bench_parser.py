"""Serving-engine metrics parser: `parse_vllm_stats` (text to the finished
pydantic records) against the client library's own text parser,
`text_string_to_metric_families`, at the pinned release and at 0.21.1.

The pages come from the stand-in engine: the engine's metric families written
by the pinned client library, one model (about 370 lines) and four models
(about 1,200 lines). Release 0.21.1 is installed into a temporary directory for
this run only and imported under another name beside the pinned one. Prints one
line per case and peer release: our median time per parse, the peer's, and
ours / peer (below 1 we are faster), medians of many runs.
"""
import importlib.metadata
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile

from _timing import median_time, report

from quelvar_sdk.fast.deployment.metrics.parser import parse_vllm_stats
from quelvar_sdk.testing.serving import engine_metrics_page

OLD_RELEASE = "0.21.1"
REPEAT = 20  # parses per timed run, so one run lasts long enough to time
RUNS = 15


def load_old_release(directory):
    """The old release's text parser, imported as `prometheus_client_old` from `directory`; None if unavailable."""
    command = [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", directory,
               f"prometheus_client=={OLD_RELEASE}"]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        print(f"prometheus_client {OLD_RELEASE} could not be installed: {completed.stderr.strip()[-300:]}")
        return None
    package = os.path.join(directory, "prometheus_client")
    spec = importlib.util.spec_from_file_location("prometheus_client_old", os.path.join(package, "__init__.py"),
                                                  submodule_search_locations=[package])
    module = importlib.util.module_from_spec(spec)
    sys.modules["prometheus_client_old"] = module
    spec.loader.exec_module(module)
    from prometheus_client_old.parser import text_string_to_metric_families as old_parse  # noqa: E402

    return old_parse


def per_parse(ours, peer):
    """Median seconds per parse of both, their runs taken in turn so the machine's load falls on both alike."""
    def repeated(action):
        return lambda: [action() for _ in range(REPEAT)]

    ours_times, peer_times = [], []
    for _ in range(RUNS):
        ours_times.append(median_time(repeated(ours), runs=1))
        peer_times.append(median_time(repeated(peer), runs=1))
    return statistics.median(ours_times) / REPEAT, statistics.median(peer_times) / REPEAT


def main():
    from prometheus_client.parser import text_string_to_metric_families as pinned_parse

    pages = {
        "one model": engine_metrics_page(models=["chat-small"], adapters=["support", "billing"], requests=50),
        "four models": engine_metrics_page(models=["chat-small", "chat-large", "vision", "code"],
                                           adapters=["support", "billing"], requests=50),
    }
    with tempfile.TemporaryDirectory() as directory:
        old_parse = load_old_release(directory)
        for case, page in pages.items():
            lines = len(page.splitlines())
            peers = [(importlib.metadata.version("prometheus_client"), pinned_parse)]
            if old_parse is not None:
                peers.append((OLD_RELEASE, old_parse))
            for release, parse in peers:
                ours, peer = per_parse(lambda: parse_vllm_stats(page), lambda: list(parse(page)))
                report(f"{case}, {lines} lines", ours, peer, peer_name=f"prometheus_client {release}", unit="us")


if __name__ == "__main__":
    main()
