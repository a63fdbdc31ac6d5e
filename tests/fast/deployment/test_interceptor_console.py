"""What the live handler prints about outside text: a client's model name, an
error message or a configured model name is shown as written whatever brackets
it holds, a served model's name beyond the bound is cut and marked, and text
the standard output cannot encode is written with replacement while the worker
goes on."""
import os

import pytest

from quelvar_sdk.testing import chat_image

from conftest import data_url, request, served
from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under

BRACKETS = "[/x] [a-z]"


def refuse_stores(handler, message):
    def refuse(*arguments):
        raise RuntimeError(message)

    handler.add_embedding = refuse


def configure_by_hand(handler, model_map):
    """A configuration without loaded models, for the lines that need none."""
    handler.vllm_to_embedding_model_map = model_map
    handler.text_prefixes = {}


def skipped_model(handler, recipe, tmp_path):
    configure_by_hand(handler, {"served": {"text": "text-model", "image": None}})
    served(handler, request(BRACKETS, {"content": "hi"}))
    return [f"Shift detection skipped for model {BRACKETS}"]


def stored_and_replaced(handler, recipe, tmp_path):
    handler.MAX_EMBEDDINGS = 1
    handler.add_embedding(BRACKETS, "text", [1.0])
    handler.add_embedding(BRACKETS, "text", [2.0])
    stored = f"Model: {BRACKETS} | Text: 1 embeddings | Image: 0 embeddings"
    return [stored, f"Round-robin replacement for text embedding at index 0 for model {BRACKETS}.", stored]


def missing_text_model(handler, recipe, tmp_path):
    configure_by_hand(handler, {"m": {"text": BRACKETS, "image": None}})
    handler.embedding_models = {BRACKETS: None}
    served(handler, request("m", {"content": "hi"}))
    return [f"Text embedding model {BRACKETS} not found in self.embedding_models",
            f"Available models: dict_keys(['{BRACKETS}'])"]


def missing_image_model(handler, recipe, tmp_path):
    configure_by_hand(handler, {"m": {"text": "text-model", "image": BRACKETS}})
    image_part = {"type": "image_url", "image_url": {"url": data_url(chat_image("red"))}}
    served(handler, request("m", {"content": [image_part]}))
    return [f"Image embedding model {BRACKETS} not found in self.embedding_models"]


def failed_store(handler, recipe, tmp_path):
    handler.init_models({"served": recipe})
    refuse_stores(handler, BRACKETS)
    served(handler, request("served", {"content": "hi"}))
    return [f"Error computing text embedding: {BRACKETS}"]


def failed_configuration(handler, recipe, tmp_path):
    missing = tmp_path / "[a-z]"
    handler.init_models({BRACKETS: str(missing)})
    config = os.path.join(str(missing), "data", "distribution", "test_config.json")
    return [f"Error loading config for {BRACKETS}: [Errno 2] No such file or directory: '{config}'"]


class Refusing:
    """Fails every call of the named method with brackets in the message."""

    def __init__(self, method):
        setattr(self, method, self.refuse)

    def refuse(self, *arguments):
        raise RuntimeError(BRACKETS)


def failed_request(handler, recipe, tmp_path):
    class Request:
        model = "m"

        @property
        def messages(self):
            raise RuntimeError(BRACKETS)

    handler.handle_chat_completion_request(Request())
    return [f"Error handling chat completion request: {BRACKETS}"]


def failed_queue(handler, recipe, tmp_path):
    handler.live_messages_queue = Refusing("put_nowait")
    handler.add_live_message({"content": "hi"})
    return [f"Error adding live message: {BRACKETS}"]


def failed_message(handler, recipe, tmp_path):
    configure_by_hand(handler, {"m": {"text": "text-model", "image": None}})
    handler.add_live_message({"model": "m", "content": [Refusing("get")]})
    handler.start_live_embedding_worker()
    handler.live_messages_queue.join()
    return [f"Error processing live message: {BRACKETS}"]


def failed_initialisation(handler, recipe, tmp_path):
    handler.init_models(Refusing("keys"))
    return [f"Error initializing models: {BRACKETS}"]


def long_client_name(name):
    def case(handler, recipe, tmp_path):
        handler.init_models({"served": recipe})
        served(handler, request(name, {"content": "hi"}))
        handler.add_embedding(name, "text", [1.0])
        shown = name[:256] + "\u2026 (cut from 40000 characters)"
        return [f"Shift detection skipped for model {shown}",
                f"Model: {shown} | Text: 1 embeddings | Image: 0 embeddings"]

    return case


@pytest.mark.parametrize("case", [
    skipped_model, stored_and_replaced, missing_text_model, missing_image_model, failed_store,
    failed_configuration, failed_request, failed_queue, failed_message, failed_initialisation,
    long_client_name("x" * 40_000), long_client_name("[a-z]" * 8_000),
], ids=["skipped", "stored", "missing text model", "missing image model", "failed store",
        "failed configuration", "failed request", "failed queue", "failed message", "failed initialisation",
        "long name", "long name of brackets"])
def test_outside_text_is_printed_as_written(case, handler, reference_recipe, tmp_path, capsys):
    capsys.readouterr()
    expected = case(handler, reference_recipe[0], tmp_path)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line in expected] == expected, lines


def test_a_name_within_the_bound_is_shown_whole(handler, reference_recipe, capsys):
    handler.init_models({"served": reference_recipe[0]})
    name = "y" * 256
    capsys.readouterr()
    served(handler, request(name, {"content": "hi"}))
    assert capsys.readouterr().out.splitlines() == [f"Shift detection skipped for model {name}"]


UNENCODABLE = """
from quelvar_sdk.testing import add_serving_engine_standin_to_path

add_serving_engine_standin_to_path()
from quelvar_sdk.fast.deployment.ood.interceptor import quelvar_shift_detection_handler as handler
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

handler.init_models({"served": RECIPE})


def refuse(*arguments):
    raise RuntimeError("refused half\\ud800")


handler.add_embedding = refuse
for model in (OUTSIDE_TEXT, "half\\ud800", "served", "after"):
    handler.handle_chat_completion_request(ChatCompletionRequest(model=model, messages=[{"content": "hi"}]))
    handler.live_messages_queue.join()
print("worker alive:", handler.embedding_thread.is_alive())
"""


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
def test_text_the_output_cannot_encode_is_written_with_replacement(output, reference_recipe):
    result = run_under(output, f"RECIPE = {str(reference_recipe[0])!r}\n" + UNENCODABLE)
    assert_lines_held(result)
    lines = result.stdout.splitlines()
    # The two closing lines of the run follow the handler's own.
    assert lines[-7:-2] == [
        f"Shift detection skipped for model {WRITTEN_TEXT[output]}",
        "Shift detection skipped for model half?",
        "Error computing text embedding: refused half?",
        "Shift detection skipped for model after",
        "worker alive: True",
    ]
    # The traceback still goes to standard error, which escapes what it cannot encode.
    assert "RuntimeError: refused half\\ud800" in result.stderr
