"""Live shift detection under load: chat requests into the handler at a fixed
rate from four threads, embedded by the real text model on the worker thread.

One line: seconds, offered rate, requests sent, accepted, dropped by the full
queue, vectors embedded per second, the worker's latency from enqueue to stored
vector (median and 99th percentile), and the request entry's median time per
call. A second line gives the peer: the loaded worker's time per vector against
the same model's own `encode` of one text with nothing else running. A third
times one message of a client whose served-model name is 40,000 characters
long, from queueing to done (the worker prints the line that skips it), against
the same for a short name. Standard output (the handler's per-vector lines,
drop and skip lines) goes to a null sink while they run.

    python bench/bench_interceptor.py [--seconds 60] [--rate 1000] [--threads 4]
"""
import argparse
import collections
import contextlib
import os
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

from _timing import interleaved_medians, median_time, report  # noqa: E402
from quelvar_sdk.testing import (  # noqa: E402
    add_serving_engine_standin_to_path,
    build_chat_dataset,
    build_text_embedding_model,
    build_tiny_clip,
    write_reference_files,
)

add_serving_engine_standin_to_path()


def build_recipe_with_references(root):
    import datasets

    from quelvar_sdk.fast.inspect import load_code_from_string
    from quelvar_sdk.fast.ood.embeddings import compute_embeddings
    from quelvar_sdk.testing import build_recipe
    from quelvar_sdk.testing.data import RECIPE_FUNCTION_NAME, RECIPE_SOURCE

    text_model = build_text_embedding_model(os.path.join(root, "text-model"))
    image_model = build_tiny_clip(os.path.join(root, "clip"))
    splits = datasets.load_from_disk(build_chat_dataset(os.path.join(root, "data")))
    preprocess = load_code_from_string(source_code=RECIPE_SOURCE, function_name=RECIPE_FUNCTION_NAME)
    results = [compute_embeddings(splits[split], preprocess, text_model, image_model) for split in ("train", "test")]
    return write_reference_files(os.path.join(root, "recipe"), *results, text_model, image_model)


class AcceptedQueue:
    """Notes, under the queue's own lock and so in queue order, when each accepted message was offered."""

    def __init__(self, queue):
        self.sent_at = collections.deque()
        self.queue = queue
        original_put = queue._put

        def put(message):
            original_put(message)
            self.sent_at.append(message["sent_at"])

        queue._put = put

    def close(self):
        del self.queue._put


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def one_skipped_message(handler, name):
    """Seconds from queueing one message of the served model `name`, which the
    handler has no configuration for, until the worker is done with it."""
    start = time.perf_counter()
    handler.add_live_message({"role": "user", "content": "hello", "model": name})
    handler.start_live_embedding_worker()
    handler.live_messages_queue.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rate", type=float, default=1000.0, help="requests per second, all threads together")
    parser.add_argument("--threads", type=int, default=4)
    options = parser.parse_args()

    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    from quelvar_sdk.fast.deployment.ood.interceptor import quelvar_shift_detection_handler as handler

    with tempfile.TemporaryDirectory() as root:
        recipe = build_recipe_with_references(root)
        handler.init_models({"served": recipe})

        accepted = AcceptedQueue(handler.live_messages_queue)
        latencies = []
        store = handler.add_embedding

        # The worker calls `add_embedding` through the handler, so this wrapper
        # sees every stored vector; one text message gives one vector, and the
        # worker takes messages in queue order.
        def timed_add_embedding(model, modality, embedding):
            store(model, modality, embedding)
            latencies.append(time.perf_counter() - accepted.sent_at.popleft())

        handler.add_embedding = timed_add_embedding
        sent = [0] * options.threads
        call_times = [[] for _ in range(options.threads)]
        interval = options.threads / options.rate
        start = time.perf_counter() + 0.1
        deadline = start + options.seconds

        def client(number):
            next_time = start + number * interval / options.threads
            index = 0
            while next_time < deadline:
                delay = next_time - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                message = {"role": "user", "content": f"client {number} asks question {index}", "sent_at": 0.0}
                request = ChatCompletionRequest(model="served", messages=[message])
                request.messages[0]["sent_at"] = time.perf_counter()
                before = time.perf_counter()
                handler.handle_chat_completion_request(request)
                call_times[number].append(time.perf_counter() - before)
                sent[number] += 1
                index += 1
                next_time += interval

        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            threads = [threading.Thread(target=client, args=(number,)) for number in range(options.threads)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            load_end = time.perf_counter()
            handler.live_messages_queue.join()
            drained = time.perf_counter()
        accepted.close()
        del handler.add_embedding

        text_model = handler.embedding_models[handler.vllm_to_embedding_model_map["served"]["text"]]
        encode_time = median_time(lambda: [text_model.encode(f"query: question {index}") for index in range(50)]) / 50

        long_name, short_name = "x" * 40_000, "elsewhere"
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            skip_times = interleaved_medians({
                "long": lambda: one_skipped_message(handler, long_name),
                "short": lambda: one_skipped_message(handler, short_name),
            }, rounds=9)

    total_sent = sum(sent)
    total_accepted = len(latencies) + len(accepted.sent_at)
    calls = [value for values in call_times for value in values]
    print(
        f"seconds={options.seconds:g} rate={options.rate:g}/s threads={options.threads} "
        f"sent={total_sent} accepted={total_accepted} dropped={total_sent - total_accepted} "
        f"embedded_per_s={len(latencies) / (drained - start):.1f} "
        f"latency_median_ms={1000 * statistics.median(latencies):.1f} "
        f"latency_p99_ms={1000 * percentile(latencies, 0.99):.1f} "
        f"request_call_median_us={1e6 * statistics.median(calls):.1f} "
        f"offered_per_s={total_sent / (load_end - start):.0f}"
    )
    embedded_rate = len(latencies) / (drained - start)
    report("loaded worker, per vector", 1 / embedded_rate, encode_time, peer_name="encode alone")
    report("skipped message, 40,000-character model name", skip_times["long"], skip_times["short"],
           peer_name=f"{len(short_name)}-character name")


if __name__ == "__main__":
    sys.exit(main())
