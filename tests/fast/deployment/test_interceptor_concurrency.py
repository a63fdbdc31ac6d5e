"""Live traffic while the configuration is replaced: request threads, the real
worker, a reader that holds the lock like the collector, and `init_models`
called again and again, every configuration naming the same embedding models."""
import re
import sys
import threading
import time


class MarkingLock:
    """The handler's real lock, with a line printed while the publishing thread still holds it.

    Every store prints its lines under the same lock, so a line after the mark
    comes from a store that began after the publication.
    """

    MARK = "=== configuration published"

    def __init__(self, lock, publisher):
        self.lock = lock
        self.publisher = publisher

    def __enter__(self):
        self.lock.acquire()
        return self

    def __exit__(self, *error):
        try:
            if threading.get_ident() == self.publisher:
                # One write, so no other thread's line can land inside the mark.
                sys.stdout.write(self.MARK + "\n")
        finally:
            self.lock.release()


def test_streaming_while_the_configuration_is_replaced(handler, reference_recipe, capsys):
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    recipe, _ = reference_recipe
    models = ["m0", "m1", "m2"]
    capacity = 5
    handler.MAX_EMBEDDINGS = capacity
    handler.init_models({name: recipe for name in models})
    handler.embedding_lock = MarkingLock(handler.embedding_lock, threading.get_ident())

    # Fill every ring first, so each later publication meets full rings.
    for round_ in range(capacity):
        for name in models:
            handler.handle_chat_completion_request(
                ChatCompletionRequest(model=name, messages=[{"role": "user", "content": f"fill {round_}"}]))
            handler.live_messages_queue.join()

    stop = threading.Event()
    sent = [0] * 4
    reader_failures = []

    def client(number):
        index = 0
        while not stop.is_set():
            name = models[(number + index) % len(models)]
            handler.handle_chat_completion_request(
                ChatCompletionRequest(model=name, messages=[{"role": "user", "content": f"client {number} says {index}"}]))
            sent[number] += 1
            index += 1
            time.sleep(0.004)

    def reader():
        # What the collector relies on: under the lock, bounded rings and counters in range.
        while not stop.is_set():
            with handler.embedding_lock:
                for name, stores in handler.live_embeddings.items():
                    for modality in ("text", "image"):
                        if len(stores[modality]["live"]) > capacity:
                            reader_failures.append((name, modality, len(stores[modality]["live"])))
                for name, counters in handler.embedding_indices.items():
                    if not all(0 <= counters[modality] < capacity for modality in ("text", "image")):
                        reader_failures.append((name, dict(counters)))
            time.sleep(0.002)

    threads = [threading.Thread(target=client, args=(number,)) for number in range(4)]
    threads.append(threading.Thread(target=reader))
    for thread in threads:
        thread.start()
    try:
        for _ in range(4):
            time.sleep(0.3)
            handler.init_models({name: recipe for name in models})
        time.sleep(0.3)
    finally:
        stop.set()
        for thread in threads:
            thread.join(30)
    handler.live_messages_queue.join()

    # Counted in the whole output: rich's progress display of `init_models`
    # ends its last line without a line break, so a line printed by another
    # thread meanwhile can follow it on the same line.
    out = capsys.readouterr().out
    dropped = out.count("Live messages queue is full. Dropping message.")
    stored = len(re.findall(r"Model: m\d \| Text: \d+ embeddings \| Image: 0 embeddings", out))
    failures = len(re.findall(r"Error processing live message: |Error computing text embedding: |Shift detection skipped", out))
    fill_messages = capacity * len(models)
    accepted = sum(sent) - dropped
    assert accepted > 0
    assert stored - fill_messages + failures == accepted
    assert "Error computing text embedding" not in out
    assert reader_failures == []
    segments = out.split(MarkingLock.MARK)
    assert len(segments) == 5

    # After each publication, every ring's first replacement is at its first slot.
    replacement = re.compile(r"Round-robin replacement for (\w+) embedding at index (\d+) for model (\w+)\.")
    checked = 0
    for segment in segments[1:]:
        first_index = {}
        for found in replacement.finditer(segment):
            index = int(found.group(2))
            assert 0 <= index < capacity
            first_index.setdefault((found.group(3), found.group(1)), index)
        assert set(first_index.values()) <= {0}
        checked += len(first_index)
    assert checked > 0
    for name in models:
        assert len(handler.live_embeddings[name]["text"]["live"]) == capacity
        assert handler.live_embeddings[name]["image"]["live"] == []
