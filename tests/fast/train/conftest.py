"""Fixtures shared by the layer scorer and rank estimator tests: a real tiny
Llama model with tokenized batches, a loader that counts what is drawn from it,
a rich progress display that remembers its tasks, and what tells the hooks'
two roads apart."""
import pytest
import torch
from rich.progress import Progress

TEXTS = [
    "user: how do adapters work? assistant: they add a small trainable update.",
    "user: name a colour. assistant: blue.",
    "user: what is two plus two? assistant: four, of course.",
]


@pytest.fixture
def tiny_llama(tiny_llama_dir):
    """A fresh model object (tests hook and train it) loaded from the session's one tiny Llama."""
    from transformers import AutoTokenizer, LlamaForCausalLM

    model = LlamaForCausalLM.from_pretrained(tiny_llama_dir)
    model.eval()
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    return model, tokenizer


@pytest.fixture
def llama_batches(tiny_llama):
    """One batch of one row per text, with labels, as the training loader of batch size 1 makes them."""
    _, tokenizer = tiny_llama
    batches = []
    for text in TEXTS:
        # The tokenizer's own batch mapping, as the collator hands it on.
        batch = tokenizer(text, return_tensors="pt")
        batch["labels"] = batch["input_ids"].clone()
        batches.append(batch)
    return batches


@pytest.fixture
def counting_loader():
    return CountingLoader


class CountingLoader:
    """An iterable of batches that counts how many items were drawn from it."""

    def __init__(self, make_batch, length):
        self.make_batch = make_batch
        self.length = length
        self.drawn = 0

    def __iter__(self):
        for index in range(self.length):
            self.drawn += 1
            yield self.make_batch(index)


@pytest.fixture
def recorded_progress(monkeypatch):
    """Replaces a module's `Progress` by a real rich display that keeps every instance it makes."""
    made = []

    class RecordingProgress(Progress):
        def __init__(self, *columns, **options):
            super().__init__(*columns, **options)
            self.columns_given = columns
            self.options_given = options
            made.append(self)

    def install(module):
        monkeypatch.setattr(module, "Progress", RecordingProgress)
        return made

    return install


@pytest.fixture
def require_aten_road():
    """Called with an analyser module: skips where its build says it has no direct ATen road for the hooks. Where
    it has one, the running torch must be the release the road was built against, the only one it is taken under."""

    def require(module):
        built_for = module._aten_road_built_for
        if built_for is None:
            pytest.skip(f"{module.__name__} was built without the direct ATen road")
        assert built_for == torch.__version__, (
            f"{module.__name__} was built against torch {built_for}, but torch {torch.__version__} runs: rebuild it")

    return require


@pytest.fixture
def python_detach_calls(monkeypatch):
    """Calls of the tensors' Python `detach` from now on: the hooks' Python road makes one for each tensor it
    takes, their direct ATen road none, and the models of these tests none of their own."""
    calls = []
    original = torch.Tensor.detach

    def counting_detach(self, *args, **kwargs):
        calls.append(type(self))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(torch.Tensor, "detach", counting_detach)
    return calls
