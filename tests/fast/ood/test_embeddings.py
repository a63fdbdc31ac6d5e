"""Reference embeddings of a chat dataset: real models over real rows, with the
model's `encode` watched to see how pending items are batched and cut."""
import logging
import subprocess
import sys

import numpy as np
import pytest
from rich.progress import Progress

from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role, Role2Int
from quelvar_sdk.fast.ood import embeddings
from quelvar_sdk.testing import build_chat_dataset, build_recipe, chat_image
from quelvar_sdk.testing.data import RECIPE_FUNCTION_NAME


def test_import_binds_the_role_table_and_silences_the_libraries():
    assert list(embeddings.Role_2_Int.items()) == [
        ("system", Role2Int.SYSTEM.value),
        ("user", Role2Int.USER.value),
        ("assistant", Role2Int.ASSISTANT.value),
    ]
    library_module = sys.modules["sentence_transformers.SentenceTransformer"]
    assert embeddings.logger is library_module.logger
    assert library_module.logger.level == logging.ERROR
    assert logging.getLogger("sentence_transformers").level == logging.ERROR
    assert logging.getLogger("transformers").level == logging.ERROR


def test_importing_the_module_loads_neither_the_forest_nor_the_tests():
    code = (
        "import sys\n"
        "import quelvar_sdk.fast.ood.embeddings\n"
        "print(sorted(name for name in sys.modules if name.startswith('quelvar_sdk.fast.algorithms')))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "keyword, value, expected",
    [
        ("text_model_name", None, "Argument 'text_model_name' has incorrect type (expected str, got NoneType)"),
        ("image_model_name", b"clip", "Argument 'image_model_name' has incorrect type (expected str, got bytes)"),
        ("text_prefix", 1, "Argument 'text_prefix' has incorrect type (expected str, got int)"),
        ("max_samples", True, "Argument 'max_samples' has incorrect type (expected int, got bool)"),
        ("max_samples", 2000.0, "Argument 'max_samples' has incorrect type (expected int, got float)"),
        ("memory_batch_size", None, "Argument 'memory_batch_size' has incorrect type (expected int, got NoneType)"),
        ("compute_batch_size", "2", "Argument 'compute_batch_size' has incorrect type (expected int, got str)"),
    ],
)
def test_argument_types_are_checked_before_any_model_loads(monkeypatch, keyword, value, expected):
    loaded = []
    monkeypatch.setattr(embeddings, "load_sentence_transformer", loaded.append)
    with pytest.raises(TypeError) as caught:
        embeddings.compute_embeddings([], lambda row: row, **{keyword: value})
    assert str(caught.value) == expected
    assert loaded == []


def test_signature_and_defaults():
    assert embeddings.compute_embeddings.__defaults__ == (
        "intfloat/multilingual-e5-small",
        "sentence-transformers/clip-ViT-B-32",
        "query: ",
        2000,
        32,
        2,
    )
    assert embeddings.compute_embeddings.__annotations__["return"] == (
        "tuple[np.ndarray | None, np.ndarray | None, list | None, list | None]"
    )
    with pytest.raises(TypeError, match="incorrect type"):
        embeddings.load_sentence_transformer(None)


@pytest.fixture
def watched_models(monkeypatch, text_embedding_model_dir, tiny_clip_dir):
    """The real loader, with each loaded model's `encode` calls recorded (name, batch)."""
    calls = []
    load = embeddings.load_sentence_transformer

    def load_and_watch(name):
        model = load(name)
        encode = model.encode

        def watched_encode(batch, **options):
            calls.append((name, list(batch), options))
            return encode(batch, **options)

        model.encode = watched_encode
        return model

    monkeypatch.setattr(embeddings, "load_sentence_transformer", load_and_watch)
    return calls


def sample(*texts, role=Role.USER, images=()):
    return ModelChatInput(messages=[ChatMessage(role=role, content=text) for text in texts], images=list(images))


def batches_of(calls, name):
    return [len(batch) for model, batch, options in calls if model == name]


def test_a_saved_dataset_through_its_recipe(watched_models, text_embedding_model_dir, tiny_clip_dir, tmp_path):
    import datasets
    from sentence_transformers import SentenceTransformer

    from quelvar_sdk.fast.inspect import load_code_from_string

    dataset = datasets.load_from_disk(build_chat_dataset(tmp_path / "data", with_images=True, train_rows=6))["train"]
    recipe = build_recipe(tmp_path / "recipe")
    with open(f"{recipe}/preprocessor/code.py", encoding="utf-8") as file:
        preprocess = load_code_from_string(source_code=file.read(), function_name=RECIPE_FUNCTION_NAME)

    texts, images, text_roles, image_roles = embeddings.compute_embeddings(
        dataset, preprocess, text_model_name=text_embedding_model_dir, image_model_name=tiny_clip_dir
    )

    samples = [preprocess(row) for row in dataset]
    expected_texts = ["query: " + message.content for one in samples for message in one.messages]
    expected_roles = [embeddings.Role_2_Int[message.role.value] for one in samples for message in one.messages]
    assert text_roles == expected_roles and Role2Int.ASSISTANT.value in text_roles
    text_model = SentenceTransformer(text_embedding_model_dir)
    np.testing.assert_allclose(texts, text_model.encode(expected_texts), atol=1e-5)
    assert image_roles == [Role2Int.USER.value] * len(dataset)
    image_model = SentenceTransformer(tiny_clip_dir)
    np.testing.assert_allclose(images, image_model.encode([one.images[0] for one in samples]), atol=1e-5)
    # Every encode call gets at most two items and switches the library's bar off.
    assert all(len(batch) <= 2 and options == {"show_progress_bar": False} for _, batch, options in watched_models)


def test_flush_threshold_counts_both_modalities_and_slices_by_compute_batch(
    watched_models, text_embedding_model_dir, tiny_clip_dir
):
    image = chat_image("red")
    rows = [sample("a", "b", images=[image, image]), sample("c"), sample("d", "e")]
    texts, images, text_roles, image_roles = embeddings.compute_embeddings(
        rows, lambda row: row, text_embedding_model_dir, tiny_clip_dir,
        max_samples=100, memory_batch_size=5, compute_batch_size=2,
    )
    # Row 2 makes 3 texts and 2 images pending (5: equality flushes); row 3 stays for the final flush.
    assert batches_of(watched_models, text_embedding_model_dir) == [2, 1, 2]
    assert batches_of(watched_models, tiny_clip_dir) == [2]
    assert [batch for name, batch, _ in watched_models if name == text_embedding_model_dir] == [
        ["query: a", "query: b"], ["query: c"], ["query: d", "query: e"]
    ]
    assert texts.shape[0] == 5 and images.shape[0] == 2


def test_cap_inside_a_flush_drops_the_rest_and_early_stop_reads_no_more_rows(
    watched_models, text_embedding_model_dir, tiny_clip_dir
):
    image = chat_image("blue")
    preprocessed = []

    def preprocess(row):
        preprocessed.append(row)
        return row

    rows = [sample(*"abcdefgh", images=[image] * 6), sample("never")]
    texts, images, text_roles, image_roles = embeddings.compute_embeddings(
        rows, preprocess, text_embedding_model_dir, tiny_clip_dir,
        max_samples=5, memory_batch_size=4, compute_batch_size=2,
    )
    assert batches_of(watched_models, text_embedding_model_dir) == [2, 2, 2]
    assert batches_of(watched_models, tiny_clip_dir) == [2, 2, 2]
    assert texts.shape[0] == 5 and len(text_roles) == 5 and images.shape[0] == 5 and len(image_roles) == 5
    assert len(preprocessed) == 1


def test_roles_prefix_and_content_forms(watched_models, text_embedding_model_dir, tiny_clip_dir):
    class Other:
        value = "tool"

    row = ModelChatInput.model_construct(
        messages=[
            ChatMessage(role=Role.SYSTEM, content="hello"),
            ChatMessage(role=Role.ASSISTANT, content=42),
            ChatMessage.model_construct(role=Other(), content=1.5),
        ]
    )
    texts, images, text_roles, image_roles = embeddings.compute_embeddings(
        [row], lambda row: row, text_embedding_model_dir, tiny_clip_dir, text_prefix=""
    )
    assert watched_models[0][1] == ["hello", "42"] and watched_models[1][1] == ["1.5"]
    assert text_roles == [Role2Int.SYSTEM.value, Role2Int.ASSISTANT.value, Role2Int.USER.value]
    assert images is None and image_roles is None


@pytest.mark.parametrize("max_samples", [0, 2000])
def test_nothing_to_embed_gives_four_nones(watched_models, text_embedding_model_dir, tiny_clip_dir, max_samples):
    class NoImages:
        messages = []

        @property
        def images(self):
            raise RuntimeError("no images here")

    results = embeddings.compute_embeddings(
        [NoImages(), NoImages()], lambda row: row, text_embedding_model_dir, tiny_clip_dir, max_samples=max_samples
    )
    assert results == (None, None, None, None)
    assert watched_models == []


def test_rows_without_images_are_read_to_the_end_after_the_text_cap(
    watched_models, text_embedding_model_dir, tiny_clip_dir
):
    rows = [sample("a", "b", "c") for _ in range(4)]
    texts, images, text_roles, image_roles = embeddings.compute_embeddings(
        rows, lambda row: row, text_embedding_model_dir, tiny_clip_dir,
        max_samples=2, memory_batch_size=3, compute_batch_size=2,
    )
    # Each row flushes; after the cap each flush still encodes one slice whose vectors are cut away.
    assert batches_of(watched_models, text_embedding_model_dir) == [2, 2, 2, 2]
    assert texts.shape[0] == 2 and text_roles == [Role2Int.USER.value] * 2
    assert images is None


def test_errors_propagate_after_the_display_closes(monkeypatch, watched_models, text_embedding_model_dir,
                                                    tiny_clip_dir):
    displays = []

    class WatchedProgress(Progress):
        """The module's real display, keeping what happened to it."""

        def __init__(self, *columns, **options):
            super().__init__(*columns, **options)
            self.events = []
            displays.append(self)

        def start(self):
            self.events.append("start")
            super().start()

        def stop(self):
            super().stop()
            self.events.append("stop")

    def broken(row):
        displays[-1].events.append("row")
        raise ValueError("bad row")

    def events_when_raised(error, message, *arguments, **options):
        displays.clear()
        with pytest.raises(error, match=message):
            embeddings.compute_embeddings(*arguments, **options)
        (display,) = displays
        assert not display.live.is_started
        return display.events

    monkeypatch.setattr(embeddings, "Progress", WatchedProgress)
    assert events_when_raised(ValueError, "bad row", [1], broken, text_embedding_model_dir,
                              tiny_clip_dir) == ["start", "row", "stop"]
    assert events_when_raised(TypeError, "has no len", iter([1]), broken, text_embedding_model_dir,
                              tiny_clip_dir) == ["start", "stop"]
    # Raised by the last flush, which runs after the display closed.
    assert events_when_raised(ValueError, "must not be zero", [sample("a")], lambda row: row,
                              text_embedding_model_dir, tiny_clip_dir, compute_batch_size=0) == ["start", "stop"]
