"""The request side of the live shift-detection handler and its live store:
queueing without waiting, the worker start and the bounded rings."""
import threading
import time

import numpy as np
import pytest


def request_of(interceptor_module, model, messages):
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    return ChatCompletionRequest(model=model, messages=messages)


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.01)


def test_module_binds_one_handler_with_empty_stores(interceptor):
    handler = interceptor.quelvar_shift_detection_handler
    assert type(handler) is interceptor.ShiftDetectionRequestHandler
    assert interceptor.ChatCompletionRequest.__module__ == "vllm.entrypoints.openai.protocol"
    fresh = interceptor.ShiftDetectionRequestHandler()
    assert list(vars(fresh)) == [
        "embedding_models",
        "train_test_embeddings",
        "live_embeddings",
        "embedding_indices",
        "MAX_EMBEDDINGS",
        "live_messages_queue",
        "embedding_lock",
        "embedding_thread",
        "vllm_to_embedding_model_map",
        "max_image_bytes",
    ]
    assert fresh.MAX_EMBEDDINGS == 1000 and fresh.max_image_bytes == 20 * 1024 * 1024
    assert fresh.live_messages_queue.maxsize == 16
    assert type(fresh.embedding_lock) is type(threading.Lock())
    assert not hasattr(fresh, "text_prefixes")
    assert [name for name in vars(interceptor.ShiftDetectionRequestHandler) if not name.startswith("__")] == [
        "init_models",
        "add_embedding",
        "live_embedding_worker",
        "start_live_embedding_worker",
        "add_live_message",
        "handle_chat_completion_request",
    ]


def test_full_queue_drops_the_newest_messages_then_starts_the_worker(interceptor, handler, capsys):
    messages = [{"role": "user", "content": f"message {index}", "model": "sent by client"} for index in range(20)]
    request = request_of(interceptor, "served", messages)
    handler.handle_chat_completion_request(request)
    # The worker is started only after every message was offered.
    assert handler.embedding_thread is not None and handler.embedding_thread.daemon
    assert all(message["model"] == "served" for message in request.messages)
    handler.live_messages_queue.join()
    out = capsys.readouterr()
    lines = out.out.splitlines()
    assert lines[:4] == ["Live messages queue is full. Dropping message."] * 4
    # Before init_models there are no text prefixes: each of the 16 taken messages fails alone.
    failures = [line for line in lines if line.startswith("Error processing live message: ")]
    assert len(failures) == 16
    assert "'ShiftDetectionRequestHandler' object has no attribute 'text_prefixes'" in failures[0]
    assert out.err.count("AttributeError: 'ShiftDetectionRequestHandler' object has no attribute 'text_prefixes'") == 16


def test_request_entry_reports_a_message_that_is_not_exactly_a_dict(interceptor, handler, capsys):
    class Mapping(dict):
        pass

    class Request:
        model = "served"
        messages = [{"content": "first"}, Mapping(content="second"), {"content": "third"}]

    handler.handle_chat_completion_request(Request())
    out = capsys.readouterr()
    assert out.out.splitlines() == [
        "Error handling chat completion request: Argument 'message' has incorrect type (expected dict, got Mapping)"
    ]
    assert "TypeError" in out.err
    assert Request.messages[1]["model"] == "served" and "model" not in Request.messages[2]
    assert handler.live_messages_queue.qsize() == 1 and handler.embedding_thread is None


def test_worker_start_replaces_only_an_ended_thread(handler):
    handler.start_live_embedding_worker()
    first = handler.embedding_thread
    handler.start_live_embedding_worker()
    assert handler.embedding_thread is first and first.is_alive()

    ended = threading.Thread(target=lambda: None)
    ended.start()
    ended.join()
    handler.embedding_thread = ended
    handler.start_live_embedding_worker()
    assert handler.embedding_thread is not ended and handler.embedding_thread.is_alive()


def test_rings_fill_then_wrap_at_max_embeddings(handler, capsys):
    handler.MAX_EMBEDDINGS = 4
    for index in range(6):
        handler.add_embedding("served", "text", np.array([float(index), 0.5]))
    live = handler.live_embeddings["served"]
    assert live["text"]["live"] == [[4.0, 0.5], [5.0, 0.5], [2.0, 0.5], [3.0, 0.5]]
    assert live["image"]["live"] == []
    assert handler.embedding_indices["served"] == {"text": 2, "image": 0}
    lines = capsys.readouterr().out.splitlines()
    assert lines[3] == "Model: served | Text: 4 embeddings | Image: 0 embeddings"
    assert lines[4:] == [
        "Round-robin replacement for text embedding at index 0 for model served.",
        "Model: served | Text: 4 embeddings | Image: 0 embeddings",
        "Round-robin replacement for text embedding at index 1 for model served.",
        "Model: served | Text: 4 embeddings | Image: 0 embeddings",
    ]


def test_add_embedding_keeps_plain_lists_and_rejects_an_unknown_modality(handler, capsys):
    vector = [1.0, 2.0]
    handler.add_embedding("served", "image", vector)
    assert handler.live_embeddings["served"]["image"]["live"][0] is vector
    assert capsys.readouterr().out == "Model: served | Text: 0 embeddings | Image: 1 embeddings\n"
    with pytest.raises(KeyError):
        handler.add_embedding("other", "audio", vector)
    assert handler.live_embeddings["other"] == {"text": {"live": []}, "image": {"live": []}}
    assert handler.embedding_indices["other"] == {"text": 0, "image": 0}
    assert capsys.readouterr().out == ""
    # The lock was released on the error.
    assert handler.embedding_lock.acquire(blocking=False)
    handler.embedding_lock.release()
