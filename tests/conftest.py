import os

# The tests never reach a model hub: every model and dataset is built locally.
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import pytest


# The default tiny models are only read by the tests (a test that changes one
# copies it first), so one build serves the whole run.
@pytest.fixture(scope="session")
def tiny_llama_dir(tmp_path_factory):
    from quelvar_sdk.testing import build_tiny_llama

    return build_tiny_llama(tmp_path_factory.mktemp("tiny-llama") / "model")


@pytest.fixture(scope="session")
def tiny_qwen_dir(tmp_path_factory):
    from quelvar_sdk.testing import build_tiny_qwen2_5_vl

    return build_tiny_qwen2_5_vl(tmp_path_factory.mktemp("tiny-qwen") / "model")


# The two progress displays (quelvar_sdk.fast.progress, process-wide, and
# quelvar_sdk.fast.solwick, per task), shared by their own tests and by the
# training callbacks' tests, which obtain the first through the statistics
# callback.
@pytest.fixture
def recording_console():
    """Makes terminal consoles that record what they draw (and write it nowhere else)."""
    import io

    from rich.console import Console

    def make():
        return Console(file=io.StringIO(), record=True, force_terminal=True, width=60, color_system="standard")

    return make


@pytest.fixture
def fresh(monkeypatch):
    """A process without a progress display yet: both displays' singletons are reset around each test."""
    from quelvar_sdk.fast import progress, solwick

    displays = (progress.ProgressWrapper, solwick.ProgressWrapper)
    for display in displays:
        monkeypatch.setattr(display, "_instance", None)
    monkeypatch.delenv("USE_TQDM", raising=False)
    yield monkeypatch
    # Bars left open, of either display, would push the next test's bars down a line.
    for display in displays:
        instance = display._instance
        if instance is not None and getattr(instance, "_initialized", False) and (instance.use_tqdm or instance.live):
            instance.stop()


# The kit's hub, served locally over HTTP from a temporary directory.
@pytest.fixture
def hub(tmp_path):
    from quelvar_sdk.testing.hub import LocalHub

    with LocalHub(tmp_path / "hub") as server:
        yield server


# Shift detection's embedding models: the packaged text model with its ONNX
# export saved once, and a tiny CLIP-style image-and-text model.
@pytest.fixture(scope="session")
def text_embedding_model_dir(tmp_path_factory):
    from quelvar_sdk.testing import build_text_embedding_model

    return build_text_embedding_model(tmp_path_factory.mktemp("text-embedding") / "model")


@pytest.fixture(scope="session")
def tiny_clip_dir(tmp_path_factory):
    from quelvar_sdk.testing import build_tiny_clip

    return build_tiny_clip(tmp_path_factory.mktemp("tiny-clip") / "model")


# A real in-process notebook shell: `get_ipython()` returns it while a test runs,
# and the singleton is cleared before and after so no other test sees it.
@pytest.fixture
def shell(tmp_path, monkeypatch):
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    # The shell's profile and history stay inside the test's own directory.
    monkeypatch.setenv("IPYTHONDIR", str(tmp_path / "ipython"))
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    InteractiveShell.clear_instance()
    instance = InteractiveShell.instance(config=config)

    # Stored in the history, as a notebook front end runs cells, so `In` holds them.
    instance.run = lambda cell: instance.run_cell(cell, store_history=True)
    yield instance
    InteractiveShell.clear_instance()
