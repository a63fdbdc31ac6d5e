"""The live embedding worker: a real worker thread fed through the real handler,
with the real embedding models that `init_models` loads from reference files."""
import base64
import os

import numpy as np
import pytest

from quelvar_sdk.testing import chat_image, write_reference_files

from conftest import data_url, request, served


@pytest.fixture
def configured(handler, reference_recipe, capsys):
    recipe, _ = reference_recipe
    handler.init_models({"served": recipe})
    capsys.readouterr()
    return handler


def encoded(handler, name, value):
    return handler.embedding_models[name].encode(value)


def test_texts_and_inline_images_fill_the_served_models_rings(
    configured, capsys, text_embedding_model_dir, tiny_clip_dir
):
    handler = configured
    image = chat_image("red")
    served(
        handler,
        request(
            "served",
            {"role": "user", "content": "hello"},
            {"role": "user", "content": [
                {"type": "text", "text": "first part"},
                {"type": "image_url", "image_url": {"url": data_url(image)}},
                {"type": "text"},
                {"type": "image_url", "image_url": {"url": "https://example.invalid/cat.png"}},
            ]},
            {"role": "assistant", "content": "an answer"},
        ),
    )
    live = handler.live_embeddings["served"]
    expected_texts = ["query: hello", "query: first part", "query: ", "query: an answer"]
    assert len(live["text"]["live"]) == 4 and all(type(vector) is list for vector in live["text"]["live"])
    np.testing.assert_allclose(
        live["text"]["live"], [encoded(handler, text_embedding_model_dir, text) for text in expected_texts], atol=1e-5
    )
    assert handler.embedding_models[text_embedding_model_dir].backend == "onnx"
    np.testing.assert_allclose(live["image"]["live"], [encoded(handler, tiny_clip_dir, image)], atol=1e-5)
    assert capsys.readouterr().out.splitlines() == [
        "Model: served | Text: 1 embeddings | Image: 0 embeddings",
        "Model: served | Text: 2 embeddings | Image: 0 embeddings",
        "Model: served | Text: 2 embeddings | Image: 1 embeddings",
        "Model: served | Text: 3 embeddings | Image: 1 embeddings",
        "Model: served | Text: 4 embeddings | Image: 1 embeddings",
    ]


def test_the_ring_wraps_through_the_worker(configured, capsys, text_embedding_model_dir):
    handler = configured
    handler.MAX_EMBEDDINGS = 3
    texts = [f"message {index}" for index in range(5)]
    served(handler, request("served", *({"role": "user", "content": text} for text in texts)))
    ring = handler.live_embeddings["served"]["text"]["live"]
    expected = [encoded(handler, text_embedding_model_dir, "query: " + text) for text in texts]
    np.testing.assert_allclose(ring, [expected[3], expected[4], expected[2]], atol=1e-5)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("Round-robin")] == [
        "Round-robin replacement for text embedding at index 0 for model served.",
        "Round-robin replacement for text embedding at index 1 for model served.",
    ]


def image_part(url):
    return {"type": "image_url", "image_url": {"url": url}}


@pytest.mark.parametrize(
    "url, line",
    [
        ("data:image/png;base64", "Error processing image: need more than 1 value to unpack"),
        ("data:image/png;base64," + base64.b64encode(b"not an image").decode(),
         "Error processing image: cannot identify image file <_io.BytesIO object at"),
        # Over the cap by its encoded length, refused before decoding.
        ("data:image/png;base64," + base64.b64encode(bytes(5000)).decode(),
         "Error processing image: image data URL exceeds max_image_bytes (1000 bytes)"),
        # Within the encoded slack but over the cap once decoded.
        ("data:image/png;base64," + base64.b64encode(bytes(1050)).decode(),
         "Error processing image: image data URL exceeds max_image_bytes (1000 bytes)"),
    ],
)
def test_a_bad_image_is_reported_and_the_next_part_still_embedded(configured, capsys, url, line):
    handler = configured
    handler.max_image_bytes = 1000
    served(handler, request("served", {"role": "user", "content": [image_part(url), {"type": "text", "text": "after"}]}))
    out = capsys.readouterr()
    lines = out.out.splitlines()
    assert lines[0].startswith(line)
    assert lines[1:] == ["Model: served | Text: 1 embeddings | Image: 0 embeddings"]
    # The traceback printer ends with the error's own line.
    assert line.split(": ", 1)[1] in out.err


def test_an_image_within_the_cap_is_embedded(configured, capsys):
    handler = configured
    url = data_url(chat_image("green"))
    handler.max_image_bytes = len(base64.b64decode(url.split(",", 1)[1]))
    served(handler, request("served", {"role": "user", "content": [image_part(url)]}))
    assert len(handler.live_embeddings["served"]["image"]["live"]) == 1


def test_message_level_errors_end_the_message(configured, capsys):
    handler = configured
    served(
        handler,
        request("served", {"role": "user", "content": [{"type": "text", "text": "kept"}, "plain", {"type": "text"}]}),
        request("served", {"role": "user", "content": [{"type": "image_url", "image_url": {"url": None}}]}),
    )
    out = capsys.readouterr()
    assert out.out.splitlines() == [
        "Model: served | Text: 1 embeddings | Image: 0 embeddings",
        "Error processing live message: 'str' object has no attribute 'get'",
        "Error processing live message: 'NoneType' object has no attribute 'startswith'",
    ]
    assert handler.live_messages_queue.unfinished_tasks == 0


def write_recipe(tmp_path, name, results, text_model, image_model, prefix="query: "):
    return write_reference_files(tmp_path / name, results, results, text_model, image_model, prefix)


def test_model_choice_per_served_model_and_its_fallbacks(
    handler, capsys, tmp_path, reference_recipe, text_embedding_model_dir, tiny_clip_dir
):
    _, results = reference_recipe
    text_vectors, image_vectors, text_roles, image_roles = results["train"]
    images_only = (None, image_vectors, None, image_roles)
    texts_only = (text_vectors, None, text_roles, None)
    recipes = {
        "first": write_recipe(tmp_path, "first", results["train"], text_embedding_model_dir, tiny_clip_dir),
        # No image model of its own: the first served model's is used, under this model's name.
        "second": write_recipe(tmp_path, "second", texts_only, text_embedding_model_dir, None, prefix="passage: "),
        "images only": write_recipe(tmp_path, "images-only", images_only, None, tiny_clip_dir),
        # A text model named but never loaded: its archive has no text member.
        "unloaded": write_recipe(tmp_path, "unloaded", images_only, "missing-text-model", tiny_clip_dir),
    }
    handler.init_models(recipes)
    capsys.readouterr()
    image = chat_image("yellow")
    content = [{"type": "text", "text": "look"}, image_part(data_url(image))]
    served(
        handler,
        request("second", {"role": "user", "content": content}),
        request("images only", {"role": "user", "content": content}),
        request("nobody", {"role": "user", "content": "hi"}),
        request("unloaded", {"role": "user", "content": "hi"}, {"role": "user", "content": content}),
    )
    handler.add_live_message({"content": "no model key"})
    handler.live_messages_queue.join()

    second = handler.live_embeddings["second"]
    np.testing.assert_allclose(second["text"]["live"], [encoded(handler, text_embedding_model_dir, "passage: look")],
                               atol=1e-5)
    np.testing.assert_allclose(second["image"]["live"], [encoded(handler, tiny_clip_dir, image)], atol=1e-5)
    assert "first" not in handler.live_embeddings and "images only" not in handler.live_embeddings
    lines = capsys.readouterr().out.splitlines()
    assert lines[2:] == [
        "Shift detection skipped for model images only",
        "Shift detection skipped for model nobody",
        "Text embedding model missing-text-model not found in self.embedding_models",
        f"Available models: dict_keys(['{text_embedding_model_dir}', '{tiny_clip_dir}'])",
        "Text embedding model missing-text-model not found in self.embedding_models",
        "Model: unloaded | Text: 0 embeddings | Image: 1 embeddings",
        "Shift detection skipped for model None",
    ]


def test_the_first_served_model_without_an_image_model_embeds_no_images(
    handler, capsys, tmp_path, reference_recipe, text_embedding_model_dir
):
    _, results = reference_recipe
    texts_only = (results["train"][0], None, results["train"][2], None)
    handler.init_models({"only": write_recipe(tmp_path, "only", texts_only, text_embedding_model_dir, None)})
    served(handler, request("only", {"role": "user", "content": [image_part(data_url(chat_image("red")))]}))
    assert "only" not in handler.live_embeddings


def test_an_empty_configuration_embeds_nothing_silently(handler, capsys):
    handler.init_models({})
    capsys.readouterr()
    served(handler, request("served", {"role": "user", "content": "hello"}))
    assert capsys.readouterr().out == "" and handler.live_embeddings == {}


def test_the_interpreter_exits_cleanly_while_the_worker_embeds(reference_recipe):
    import subprocess
    import sys

    from quelvar_sdk.testing import SERVING_ENGINE_STANDIN_DIR

    recipe, _ = reference_recipe
    script = (
        "import sys\n"
        "from quelvar_sdk.fast.deployment.ood.interceptor import quelvar_shift_detection_handler as handler\n"
        "from vllm.entrypoints.openai.protocol import ChatCompletionRequest\n"
        "handler.init_models({'served': sys.argv[1]})\n"
        "messages = [{'role': 'user', 'content': f'question {index} ' * 40} for index in range(16)]\n"
        "handler.handle_chat_completion_request(ChatCompletionRequest(model='served', messages=messages))\n"
        "print('leaving with', handler.live_messages_queue.qsize(), 'queued', flush=True)\n"
    )
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [SERVING_ENGINE_STANDIN_DIR,
                                                                           os.environ.get("PYTHONPATH")])))
    result = subprocess.run([sys.executable, "-c", script, recipe], capture_output=True, text=True, timeout=120,
                            env=environment)
    assert result.returncode == 0, result.stderr
    assert "leaving with" in result.stdout
    assert "Fatal Python error" not in result.stderr


@pytest.mark.parametrize(
    "content, line",
    [
        ("whole text", "Error computing text embedding: store refused"),
        ([{"type": "text", "text": "one"}, {"type": "text", "text": "two"}],
         "Error computing text embedding in list: store refused"),
    ],
)
def test_a_failed_store_is_reported_and_the_worker_goes_on(configured, capsys, content, line):
    handler = configured
    store = handler.add_embedding
    refused = []

    def refuse_first(*arguments):
        if not refused:
            refused.append(arguments)
            raise RuntimeError("store refused")
        store(*arguments)

    handler.add_embedding = refuse_first
    served(handler, request("served", {"role": "user", "content": content}, {"role": "user", "content": "next"}))
    out = capsys.readouterr()
    lines = out.out.splitlines()
    assert lines[0] == line
    stored = 2 if isinstance(content, list) else 1
    assert len(handler.live_embeddings["served"]["text"]["live"]) == stored
    assert "RuntimeError: store refused" in out.err and "in refuse_first" in out.err
