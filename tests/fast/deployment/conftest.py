"""Shared parts of the live shift-detection tests: the serving engine's request
stand-in on the import path, the handler's module, and rich's own console made
wide enough that a printed line is never wrapped."""
import pytest
import rich

from quelvar_sdk.testing import add_serving_engine_standin_to_path

# The handler imports the serving engine's request class by module path; here
# the stand-in answers for it.
add_serving_engine_standin_to_path()


@pytest.fixture(scope="session")
def interceptor():
    from quelvar_sdk.fast.deployment.ood import interceptor

    return interceptor


@pytest.fixture
def wide_console():
    """rich's global console (the one its `print` writes through) at a width that wraps no line."""
    console = rich.get_console()
    saved = dict(console.__dict__)
    rich.reconfigure(width=10_000, color_system=None, force_terminal=False)
    yield
    console.__dict__.clear()
    console.__dict__.update(saved)


@pytest.fixture
def handler(interceptor, wide_console):
    """A fresh handler, so each test starts with empty stores and no worker."""
    return interceptor.ShiftDetectionRequestHandler()


def request(model, *messages):
    """A chat-completion request of the serving engine (its stand-in here)."""
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    return ChatCompletionRequest(model=model, messages=list(messages))


def served(handler, *requests):
    """Hands the requests to the handler and waits until the worker has treated every queued message."""
    for one in requests:
        handler.handle_chat_completion_request(one)
    handler.live_messages_queue.join()


def data_url(image, image_format="PNG"):
    """An image as a client sends it inline: a base64 data URL."""
    import base64
    import io

    buffer = io.BytesIO()
    image.save(buffer, format=image_format)
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


@pytest.fixture(scope="session")
def reference_recipe(tmp_path_factory, text_embedding_model_dir, tiny_clip_dir):
    """A recipe whose reference files hold the tiny image dataset's embeddings, and those results."""
    import datasets

    from quelvar_sdk.fast.inspect import load_code_from_string
    from quelvar_sdk.fast.ood.embeddings import compute_embeddings
    from quelvar_sdk.testing import build_chat_dataset, build_recipe, write_reference_files
    from quelvar_sdk.testing.data import RECIPE_FUNCTION_NAME, RECIPE_SOURCE

    root = tmp_path_factory.mktemp("reference")
    splits = datasets.load_from_disk(build_chat_dataset(root / "data", with_images=True, train_rows=6, test_rows=3))
    recipe = build_recipe(root / "recipe")
    preprocess = load_code_from_string(source_code=RECIPE_SOURCE, function_name=RECIPE_FUNCTION_NAME)
    results = {
        split: compute_embeddings(splits[split], preprocess, text_embedding_model_dir, tiny_clip_dir)
        for split in ("train", "test")
    }
    write_reference_files(recipe, results["train"], results["test"], text_embedding_model_dir, tiny_clip_dir)
    return recipe, results
