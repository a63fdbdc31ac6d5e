"""Training data on the tiny local models: chat dataset, batch encoders, completion-only collator, dataset loading."""
import base64
import io
import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import torch
from console_support import OUTSIDE_TEXT
from datasets import Dataset, DatasetDict
from PIL import Image
from transformers import AutoTokenizer, BatchFeature, Qwen2_5_VLProcessor
from trl import DataCollatorForCompletionOnlyLM

from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role
from quelvar_sdk.fast.train import dataset
from quelvar_sdk.fast.train.dataset import (
    QuelvarDataCollator,
    QuelvarDataset,
    default_encoder,
    default_image_encoder,
    detect_processor_type,
    get_encoder,
    load_dataset,
    qwen_vl_encoder,
)
from quelvar_sdk.testing import (
    build_chat_dataset,
    build_recipe,
    chat_image,
)
from quelvar_sdk.utils.model import load_model, load_processor

# The collator's base class announces its own removal in a later TRL release each time one is built.
pytestmark = pytest.mark.filterwarnings("ignore:This class is deprecated:DeprecationWarning")

LLAMA_TEMPLATE = "<|start_header_id|>assistant<|end_header_id|>\n"
EOS = "<|end_of_text|>"
IGNORE = -100
NO_USER_WARNING = "Warning: No user message found in the sample\n"


# ---------------------------------------------------------------------------
# Fixtures: real tiny models, a real saved dataset and recipe


@pytest.fixture(scope="module")
def text_data(tmp_path_factory):
    return build_chat_dataset(tmp_path_factory.mktemp("text-data"))


@pytest.fixture(scope="module")
def image_data(tmp_path_factory):
    return build_chat_dataset(tmp_path_factory.mktemp("image-data"), with_images=True)


@pytest.fixture(scope="module")
def recipe(tmp_path_factory):
    return build_recipe(tmp_path_factory.mktemp("recipe"))


@pytest.fixture
def tokenizer(tiny_llama_dir):
    """A fresh tokenizer per test, so a test may change its template, padding side or limits."""
    return AutoTokenizer.from_pretrained(tiny_llama_dir)


@pytest.fixture
def qwen_processor(tiny_qwen_dir):
    return load_processor(tiny_qwen_dir)


@pytest.fixture(scope="module")
def llama_model(tiny_llama_dir):
    return load_model(tiny_llama_dir).model


@pytest.fixture(scope="module")
def qwen_model(tiny_qwen_dir):
    return load_model(tiny_qwen_dir).model


def chat_rows_preprocessor(row):
    """Rows of the hand-made splits below: (role, content) pairs and images."""
    messages = [ChatMessage(role=Role(role), content=content) for role, content in row["messages"]]
    return ModelChatInput(messages=messages, images=row.get("images", []))


def conversation(*turns, images=()):
    return {"messages": list(turns), "images": list(images)}


SYSTEM_USER_ASSISTANT = conversation(
    ("system", "Answer briefly."), ("user", "What colour is the sky?"), ("assistant", "The sky is blue.")
)


def llama_render(messages, generation_prompt=False):
    text = "<|begin_of_text|>"
    for role, content in messages:
        text += f"<|start_header_id|>{role}<|end_header_id|>\n{content}<|eot_id|>"
    if generation_prompt:
        text += LLAMA_TEMPLATE
    return text


# ---------------------------------------------------------------------------
# Chat dataset


@pytest.mark.parametrize(
    "rows, is_test, max_eval_samples, expected",
    [(1500, True, 1000, 1000), (800, True, 1000, 800), (1500, True, None, 1500), (1500, False, 10, 1500),
     (1000, True, 1000, 1000)],
)
def test_length_is_capped_only_for_a_test_split(tokenizer, rows, is_test, max_eval_samples, expected):
    data = Dataset.from_dict({"n": list(range(rows))})
    ds = QuelvarDataset(data, tokenizer, chat_rows_preprocessor, is_test=is_test, max_eval_samples=max_eval_samples)
    assert len(ds) == expected
    assert ds.data is data
    assert ds.num_samples == expected


def test_a_capped_test_split_is_iterated_over_its_first_rows_but_every_row_stays_reachable(tokenizer):
    rows = [conversation(("user", f"question {i}"), ("assistant", f"answer {i}")) for i in range(5)]
    ds = QuelvarDataset(rows, tokenizer, chat_rows_preprocessor, None, True, 3, True)
    assert [sample["idx"] for sample in torch.utils.data.DataLoader(ds, batch_size=None)] == [0, 1, 2]
    messages, _ = ds.get_sample_by_index(4)
    assert messages[-1] == {"role": "assistant", "content": "answer 4"}
    assert "question 4" in ds[4]["prompt"]
    with pytest.raises(IndexError):
        ds[5]


def test_constructor_stores_its_arguments(tokenizer, qwen_processor):
    ds = QuelvarDataset([], tokenizer, chat_rows_preprocessor, processor=qwen_processor, eval_mode=True)
    assert isinstance(ds, torch.utils.data.Dataset)
    assert (ds.tokenizer, ds.processor, ds.preprocessor, ds.eval_mode) == (
        tokenizer, qwen_processor, chat_rows_preprocessor, True)
    assert ds.print_eos_warning is True and ds.num_samples == 0


def test_training_item_renders_the_whole_conversation_and_appends_end_of_sequence(tokenizer, capsys):
    ds = QuelvarDataset([SYSTEM_USER_ASSISTANT], tokenizer, chat_rows_preprocessor)
    idx = np.int64(0)
    sample = ds[idx]
    assert list(sample) == ["prompt", "images", "idx", "eval_mode"]
    assert sample["prompt"] == llama_render(SYSTEM_USER_ASSISTANT["messages"]) + EOS
    assert sample["images"] == [] and sample["eval_mode"] is False
    assert sample["idx"] is idx
    assert ds.print_eos_warning is False
    ds[0]
    assert ds.print_eos_warning is False
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "ending, eos_token, appended",
    [
        ("", EOS, True),
        ("{{ eos_token }}", EOS, False),
        ("{{ eos_token }} \n\n ", EOS, False),
        ("\n", EOS, True),
        ("", None, False),
    ],
    ids=["no-eos", "ends-with-eos", "eos-then-whitespace", "trailing-newline", "no-eos-token"],
)
def test_end_of_sequence_rule(tokenizer, ending, eos_token, appended):
    tokenizer.chat_template = tokenizer.chat_template + ending
    if eos_token is None:
        tokenizer.eos_token = None
    rendered = tokenizer.apply_chat_template(
        [{"role": role, "content": content} for role, content in SYSTEM_USER_ASSISTANT["messages"]], tokenize=False
    )
    ds = QuelvarDataset([SYSTEM_USER_ASSISTANT], tokenizer, chat_rows_preprocessor)
    prompt = ds[0]["prompt"]
    assert prompt == (rendered + EOS if appended else rendered)
    assert ds.print_eos_warning is (not appended)


def test_evaluation_item_leaves_out_the_last_turn_and_asks_for_the_generation_prompt(tokenizer):
    rows = [dict(SYSTEM_USER_ASSISTANT, images=[chat_image("red"), chat_image("blue")])]
    ds = QuelvarDataset(rows, tokenizer, chat_rows_preprocessor, eval_mode=True)
    sample = ds[0]
    assert sample["prompt"] == llama_render(SYSTEM_USER_ASSISTANT["messages"][:2], generation_prompt=True)
    assert not sample["prompt"].endswith(EOS)
    assert len(sample["images"]) == 2 and sample["eval_mode"] is True
    assert ds.print_eos_warning is True


def test_evaluation_item_of_a_single_message(tokenizer, qwen_processor, capsys):
    # The prompt is rendered from an empty message list, which this Transformers release refuses to
    # render (IndexError); the tokenizer's error propagates as it raised it, after the placement's warning.
    rows = [conversation(("user", "alone"))]
    with pytest.raises(IndexError) as refused:
        tokenizer.apply_chat_template([], tokenize=False, add_generation_prompt=True)

    def assert_the_tokenizers_own(caught):
        # Same type and text, raised where the tokenizer raised it, and no error of ours on the way.
        assert type(caught.value) is IndexError and caught.value.args == refused.value.args
        assert caught.value.__context__ is None and caught.traceback[-1].path == refused.traceback[-1].path

    text_only = QuelvarDataset(rows, tokenizer, chat_rows_preprocessor, eval_mode=True)
    with pytest.raises(IndexError) as caught:
        text_only[0]
    assert_the_tokenizers_own(caught)
    assert capsys.readouterr().out == ""
    with_processor = QuelvarDataset(rows, tokenizer, chat_rows_preprocessor, processor=qwen_processor, eval_mode=True)
    with pytest.raises(IndexError) as caught:
        with_processor[0]
    assert_the_tokenizers_own(caught)
    assert capsys.readouterr().out == NO_USER_WARNING


class OtherProcessor:
    """Stands for a vision-language processor of another family (not Qwen2.5-VL); placement only asks its kind."""


def test_placeholders_for_other_processors(tokenizer):
    ds = QuelvarDataset([], tokenizer, chat_rows_preprocessor, processor=OtherProcessor())
    messages = [
        {"role": "system", "content": "S"},
        {"role": "user", "content": "T"},
        {"role": "user", "content": "later"},
    ]
    result = ds.add_image_placeholder(messages, [chat_image("red"), chat_image("blue")])
    assert result is messages
    assert messages[1]["content"] == "<|image_1|>\n<|image_2|>\nT"
    assert messages[2]["content"] == "later" and messages[0]["content"] == "S"
    ten = [{"role": "user", "content": ""}]
    ds.add_image_placeholder(ten, [chat_image("red")] * 10)
    assert ten[0]["content"] == "".join(f"<|image_{k}|>\n" for k in range(1, 11))
    # Content that is no longer text cannot take placeholders in front of it.
    with pytest.raises(TypeError):
        ds.add_image_placeholder([{"role": "user", "content": ["part"]}], [chat_image("red")])


def test_placement_without_images_or_without_a_user_turn(tokenizer, capsys):
    ds = QuelvarDataset([], tokenizer, chat_rows_preprocessor, processor=OtherProcessor())
    messages = [{"role": "user", "content": "T"}]
    assert ds.add_image_placeholder(messages, []) is messages
    assert messages == [{"role": "user", "content": "T"}]
    assert capsys.readouterr().out == ""
    no_user = [{"role": "assistant", "content": "A"}]
    assert ds.add_image_placeholder(no_user, [chat_image("red")]) is no_user
    assert no_user == [{"role": "assistant", "content": "A"}]
    assert capsys.readouterr().out == NO_USER_WARNING
    with pytest.raises(KeyError):
        ds.add_image_placeholder([{"content": "no role"}, {"role": "user", "content": "T"}], [chat_image("red")])


def test_qwen_placement_makes_png_data_uri_parts(tokenizer, qwen_processor):
    ds = QuelvarDataset([], tokenizer, chat_rows_preprocessor, processor=qwen_processor)
    image = chat_image("green")
    messages = [{"role": "user", "content": "What colour is the grass?"}]
    ds.add_image_placeholder(messages, [image])
    parts = messages[0]["content"]
    assert [list(part) for part in parts] == [["type", "image"], ["type", "text"]]
    assert parts[1] == {"type": "text", "text": "What colour is the grass?"}
    prefix = "data:image/png;base64,"
    assert parts[0]["type"] == "image" and parts[0]["image"].startswith(prefix)
    encoded = parts[0]["image"][len(prefix):]
    decoded = Image.open(io.BytesIO(base64.b64decode(encoded, validate=True)))
    assert decoded.format == "PNG"
    assert list(decoded.getdata()) == list(image.getdata())
    # An entry that is no image cannot be saved as PNG.
    with pytest.raises(AttributeError):
        ds.add_image_placeholder([{"role": "user", "content": "x"}], [None])


def test_qwen_training_prompt_uses_the_processor_template_and_evaluation_the_tokenizer_template(qwen_processor):
    qwen_processor.chat_template = "PROCESSOR " + qwen_processor.chat_template
    row = conversation(("user", "What colour is the sky?"), ("assistant", "The sky is blue."),
                       images=[chat_image("blue")])
    train = QuelvarDataset([row], qwen_processor.tokenizer, chat_rows_preprocessor, processor=qwen_processor)
    evaluate = QuelvarDataset([row], qwen_processor.tokenizer, chat_rows_preprocessor, processor=qwen_processor,
                              eval_mode=True)
    image_turn = "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>What colour is the sky?<|im_end|>\n"
    assert train[0]["prompt"] == "PROCESSOR " + image_turn + "<|im_start|>assistant\nThe sky is blue.<|im_end|>\n"
    assert evaluate[0]["prompt"] == image_turn + "<|im_start|>assistant\n"


def test_images_with_the_only_user_turn_last(tokenizer, qwen_processor, capsys):
    row = conversation(("system", "Look."), ("user", "Which colour?"), images=[chat_image("red")])
    ds = QuelvarDataset([row], qwen_processor.tokenizer, chat_rows_preprocessor, processor=qwen_processor,
                        eval_mode=True)
    prompt = ds[0]["prompt"]
    assert capsys.readouterr().out == NO_USER_WARNING
    messages, _ = ds.get_sample_by_index(0)
    assert capsys.readouterr().out == ""
    assert messages[1]["content"][0]["type"] == "image"
    assert prompt == "<|im_start|>system\nLook.<|im_end|>\n<|im_start|>assistant\n"
    assert prompt == qwen_processor.tokenizer.apply_chat_template(messages[:-1], tokenize=False,
                                                                  add_generation_prompt=True)


def test_get_sample_by_index_returns_every_message_and_the_evaluation_prompt_length(tokenizer):
    ds = QuelvarDataset([SYSTEM_USER_ASSISTANT], tokenizer, chat_rows_preprocessor)
    messages, input_length = ds.get_sample_by_index(0)
    assert messages == [{"role": role, "content": content} for role, content in SYSTEM_USER_ASSISTANT["messages"]]
    eval_prompt = llama_render(SYSTEM_USER_ASSISTANT["messages"][:2], generation_prompt=True)
    assert input_length == len(tokenizer(eval_prompt)["input_ids"])
    assert QuelvarDataset([SYSTEM_USER_ASSISTANT], tokenizer, chat_rows_preprocessor, eval_mode=True)[0][
        "prompt"] == eval_prompt
    tokenizer.model_max_length = 8
    assert ds.get_sample_by_index(0)[1] == 8


def test_get_sample_by_index_encodes_images_through_the_processor(qwen_processor):
    row = conversation(("user", "Which colour?"), ("assistant", "Red."), images=[chat_image("red")])
    ds = QuelvarDataset([row], qwen_processor.tokenizer, chat_rows_preprocessor, processor=qwen_processor)
    messages, input_length = ds.get_sample_by_index(0)
    text_only = len(qwen_processor.tokenizer(ds.tokenizer.apply_chat_template(
        messages[:-1], tokenize=False, add_generation_prompt=True))["input_ids"])
    # The processor expands the one image placeholder into the image's 4 tokens.
    assert input_length == text_only + 3


def test_a_subclass_hook_changes_every_rendering(tokenizer):
    class Shouting(QuelvarDataset):
        def format_messages_for_template(self, messages):
            return [{"role": m["role"], "content": m["content"].upper()} for m in messages]

    ds = Shouting([SYSTEM_USER_ASSISTANT], tokenizer, chat_rows_preprocessor)
    assert "THE SKY IS BLUE." in ds[0]["prompt"]
    ds.eval_mode = True
    assert "WHAT COLOUR IS THE SKY?" in ds[0]["prompt"]
    messages, length = ds.get_sample_by_index(0)
    assert messages[1]["content"] == "What colour is the sky?"
    shouted = llama_render([("system", "ANSWER BRIEFLY."), ("user", "WHAT COLOUR IS THE SKY?")], True)
    assert length == len(tokenizer(shouted)["input_ids"])


def test_errors_of_the_preprocessing_function_propagate(tokenizer):
    def broken(row):
        raise LookupError("no such column")

    with pytest.raises(LookupError, match="no such column"):
        QuelvarDataset([{}], tokenizer, broken)[0]


# ---------------------------------------------------------------------------
# Batch encoders


class QwenChild(Qwen2_5_VLProcessor):
    pass


class EmptyProcessor:
    """Stands for a processor that tests false (it has a length of 0)."""

    def __len__(self):
        return 0


def test_processor_kind_and_encoder_choice(tokenizer, qwen_processor):
    # Only the class counts, so an instance made without the constructor shows it.
    child = QwenChild.__new__(QwenChild)
    assert detect_processor_type(None) == "default"
    assert detect_processor_type(tokenizer) == "default"
    assert detect_processor_type(qwen_processor) == "qwen2_5_vl"
    assert detect_processor_type(child) == "qwen2_5_vl"
    assert get_encoder(None, tokenizer) is default_encoder
    assert get_encoder(qwen_processor, tokenizer) is qwen_vl_encoder
    assert get_encoder(child, None) is qwen_vl_encoder
    assert get_encoder(EmptyProcessor(), tokenizer) is default_image_encoder
    assert get_encoder(OtherProcessor(), tokenizer) is default_image_encoder


def test_default_encoder_pads_and_truncates_with_the_tokenizer(tokenizer):
    prompts = ["What colour is the sky?", "The sky is blue and the grass is green."]
    batch = default_encoder(tokenizer, None, {"prompt": prompts, "images": [[chat_image("red")], []], "idx": [0, 1]})
    expected = tokenizer(prompts, return_tensors="pt", padding=True)
    assert torch.equal(batch["input_ids"], expected["input_ids"])
    assert torch.equal(batch["attention_mask"], expected["attention_mask"])
    assert set(batch) == {"input_ids", "attention_mask"}
    single = default_encoder(tokenizer, None, {"prompt": prompts[:1]})
    assert bool(single["attention_mask"].all())
    tokenizer.model_max_length = 5
    assert default_encoder(tokenizer, None, {"prompt": prompts})["input_ids"].shape == (2, 5)


def test_encoder_checks(tokenizer, qwen_processor):
    processor = OtherProcessor()
    cases = [
        (lambda: default_encoder(tokenizer, processor, {}), "Processor is not supported for default encoder: "
         + str(processor)),
        (lambda: default_encoder(tokenizer, None, {"images": [[]]}), "Prompts are not found in the values: "
         "{'images': [[]]}"),
        (lambda: default_image_encoder(tokenizer, None, {}), "Processor is required for default image encoder"),
        (lambda: default_image_encoder(tokenizer, processor, {"prompt": ["x"]}),
         "Images are not found in the values: {'prompt': ['x']}"),
        (lambda: default_image_encoder(tokenizer, processor, {"images": [[]]}),
         "Prompts are not found in the values: {'images': [[]]}"),
        (lambda: qwen_vl_encoder(tokenizer, None, {}), "Processor is required for qwen vl encoder"),
        (lambda: qwen_vl_encoder(tokenizer, qwen_processor, {"prompt": ["x"]}),
         "Images are not found in the values: {'prompt': ['x']}"),
    ]
    for call, message in cases:
        with pytest.raises(AssertionError) as caught:
            call()
        assert str(caught.value) == message


class OutsideText:
    """A processor or values whose text form quotes a name of the caller's (a path of non-UTF-8 bytes)."""

    def __contains__(self, key):
        return False

    def __str__(self):
        return f"loaded from /models/{OUTSIDE_TEXT}"


@pytest.mark.parametrize("encode, message", [
    (lambda tokenizer: default_encoder(tokenizer, OutsideText(), {"prompt": ["x"]}),
     "Processor is not supported for default encoder: "),
    (lambda tokenizer: default_encoder(tokenizer, None, OutsideText()), "Prompts are not found in the values: "),
    (lambda tokenizer: default_image_encoder(tokenizer, object(), OutsideText()),
     "Images are not found in the values: "),
], ids=["processor", "default-values", "image-values"])
def test_check_messages_quote_outside_text_whole(tokenizer, encode, message):
    with pytest.raises(AssertionError) as caught:
        encode(tokenizer)
    assert str(caught.value) == f"{message}loaded from /models/{OUTSIDE_TEXT}"


class Unprintable:
    """A value of an extra sample key that has no text form."""

    def __repr__(self):
        raise RuntimeError("no text form")


@pytest.mark.parametrize("encoder", [default_encoder, default_image_encoder, qwen_vl_encoder],
                         ids=["default", "default-image", "qwen-vl"])
def test_passing_checks_never_render_their_messages(qwen_processor, encoder):
    # A check's message is only formatted when the check fails, so extra keys are ignored whatever they hold.
    processor = None if encoder is default_encoder else qwen_processor
    values = {"prompt": ["hello there"], "images": [[]], "source": [Unprintable()]}
    batch = encoder(qwen_processor.tokenizer, processor, values)
    assert batch["input_ids"].shape == (1, len(qwen_processor.tokenizer("hello there")["input_ids"]))


def test_encoder_checks_are_skipped_in_optimised_mode(tiny_llama_dir, tokenizer):
    script = textwrap.dedent(
        """
        import sys
        from transformers import AutoTokenizer
        from quelvar_sdk.fast.train.dataset import default_encoder, qwen_vl_encoder
        tokenizer = AutoTokenizer.from_pretrained(sys.argv[1])
        batch = default_encoder(tokenizer, object(), {"prompt": ["hello there"]})
        print(tuple(batch["input_ids"].shape))
        try:
            default_encoder(tokenizer, None, {})
        except KeyError as error:
            print("KeyError", error)
        """
    )
    result = subprocess.run([sys.executable, "-O", "-c", script, tiny_llama_dir], capture_output=True, text=True,
                            env=dict(os.environ), timeout=120)
    assert result.returncode == 0, result.stderr
    length = len(tokenizer("hello there")["input_ids"])
    assert result.stdout.splitlines() == [f"(1, {length})", "KeyError 'prompt'"]


class RecordingProcessor:
    """The real Qwen2.5-VL processor behind a recorder of the keyword arguments it was called with."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __call__(self, **keywords):
        self.calls.append(keywords)
        return self.real(**keywords)


def test_images_reach_the_processor_flattened_in_order_without_none(qwen_processor):
    recording = RecordingProcessor(qwen_processor)
    red, green, blue = chat_image("red"), chat_image("green"), chat_image("blue")
    image_turn = "<|vision_start|><|image_pad|><|vision_end|>"
    values = {"prompt": [image_turn * 2 + "two", "none", image_turn + "one"],
              "images": [[red, None, green], [None], [blue]]}
    batch = qwen_vl_encoder(qwen_processor.tokenizer, recording, values)
    (call,) = recording.calls
    assert all(a is b for a, b in zip(call["images"], [red, green, blue])) and len(call["images"]) == 3
    assert call["return_tensors"] == "pt" and call["padding"] is True and call["truncation"] is True
    assert call["max_length"] == qwen_processor.tokenizer.model_max_length
    assert batch["image_grid_thw"].tolist() == [[1, 4, 4]] * 3
    assert batch["input_ids"].shape[0] == 3

    recording.calls.clear()
    text_only = default_image_encoder(qwen_processor.tokenizer, recording, {"prompt": ["a", "b"], "images": [[], [None]]})
    assert recording.calls[0]["images"] == [] and type(recording.calls[0]["images"]) is list
    assert text_only["input_ids"].shape[0] == 2
    with pytest.raises(TypeError):
        qwen_vl_encoder(qwen_processor.tokenizer, recording, {"prompt": ["a"], "images": [None]})


class TilingProcessor:
    """Stands for a processor that tiles images (as some vision-language families do) and so returns
    "pixel_values" with extra leading dimensions and an "image_sizes" tensor."""

    def __init__(self, pixel_shape, with_sizes=True):
        self.pixel_shape = pixel_shape
        self.with_sizes = with_sizes

    def __call__(self, **keywords):
        data = {"input_ids": torch.ones(1, 3, dtype=torch.long), "pixel_values": torch.zeros(self.pixel_shape)}
        if self.with_sizes:
            data["image_sizes"] = torch.tensor([[[56, 56]]])
        return BatchFeature(data)


@pytest.mark.parametrize(
    "pixel_shape, expected_pixels, expected_sizes",
    [((1, 5, 3, 4, 4), (1, 5, 3, 4, 4), (1, 1, 2)),
     ((1, 1, 5, 3, 4, 4), (1, 5, 3, 4, 4), (1, 2)),
     ((2, 1, 5, 3, 4, 4), (2, 1, 5, 3, 4, 4), (1, 2))],
    ids=["five-dims-kept", "six-dims-squeezed", "leading-two-kept"],
)
def test_default_image_encoder_squeeze_rule(tokenizer, pixel_shape, expected_pixels, expected_sizes):
    batch = default_image_encoder(tokenizer, TilingProcessor(pixel_shape), {"prompt": ["x"], "images": [[]]})
    assert tuple(batch["pixel_values"].shape) == expected_pixels
    assert tuple(batch["image_sizes"].shape) == expected_sizes


def test_squeeze_without_image_sizes_fails_after_replacing_the_pixels(tokenizer):
    tiling = TilingProcessor((1, 1, 5, 3, 4, 4), with_sizes=False)
    returned = []

    def processor(**keywords):
        returned.append(tiling(**keywords))
        return returned[-1]

    with pytest.raises(KeyError):
        default_image_encoder(tokenizer, processor, {"prompt": ["x"], "images": [[]]})
    assert tuple(returned[0]["pixel_values"].shape) == (1, 5, 3, 4, 4)


# ---------------------------------------------------------------------------
# Completion-only collator


def reference_labels(input_ids, attention_mask, template_ids, eval_indices=None):
    """The labels by the collator's rules, written out plainly: ignore up to the end of the first complete
    template occurrence (the whole row when there is none), then every padding position, then, in
    evaluation mode, the sample index in position 0."""
    n = len(template_ids)
    rows = []
    for i, row in enumerate(input_ids.tolist()):
        start = next((p for p in range(len(row)) if row[p:p + n] == template_ids), None)
        end = len(row) if start is None else start + n
        labels = [IGNORE] * end + row[end:]
        if attention_mask is not None:
            labels = [IGNORE if keep == 0 else label for label, keep in zip(labels, attention_mask[i].tolist())]
        if eval_indices is not None:
            labels[0] = eval_indices[i]
        rows.append(labels)
    return rows


def sample(prompt, idx, eval_mode=False, images=()):
    return {"prompt": prompt, "images": list(images), "idx": idx, "eval_mode": eval_mode}


def collate(collator, samples):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator(samples)
    return batch, [w for w in caught if w.category is UserWarning]


def no_template_warning(tokenizer, input_ids):
    return ("Could not find response key `" + LLAMA_TEMPLATE + "` in the following instance: "
            + tokenizer.decode(input_ids) + ". This instance will be ignored in loss calculation. Note, if this "
            "happens often, consider increasing the `max_seq_length`.")


def test_collator_construction(tokenizer, qwen_processor):
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    assert isinstance(collator, DataCollatorForCompletionOnlyLM)
    assert collator.response_template == LLAMA_TEMPLATE
    assert collator.response_token_ids == tokenizer.encode(LLAMA_TEMPLATE, add_special_tokens=False)
    assert len(collator.response_token_ids) == 4
    assert (collator.ignore_index, collator.processor, collator.processor_type) == (-100, None, "default")
    assert collator.instruction_template is None and collator.mlm is False
    with_images = QuelvarDataCollator(tokenizer=qwen_processor.tokenizer, response_template="<|im_start|>assistant\n",
                                      processor=qwen_processor)
    assert with_images.processor_type == "qwen2_5_vl" and with_images.tokenizer is qwen_processor.tokenizer
    assert QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE, EmptyProcessor()).processor_type == "default"


BODY = "<|start_header_id|>user<|end_header_id|>\nWhat colour is the sky?<|eot_id|>"
TABLE = {
    "template-at-start": LLAMA_TEMPLATE + "yes",
    "template-once": BODY + LLAMA_TEMPLATE + "The sky is blue.<|eot_id|>" + EOS,
    "template-twice": BODY + LLAMA_TEMPLATE + "one" + LLAMA_TEMPLATE + "two",
    "first-id-alone": BODY + "<|start_header_id|>assistant",
    "short": LLAMA_TEMPLATE + "ok",
}


@pytest.mark.parametrize("padding_side", ["right", "left"])
@pytest.mark.parametrize("eval_mode", [False, True], ids=["training", "evaluation"])
@pytest.mark.parametrize("pad_is_eos", [False, True], ids=["own-pad", "pad-is-eos"])
def test_labels_follow_the_rules(tokenizer, padding_side, eval_mode, pad_is_eos):
    tokenizer.padding_side = padding_side
    if pad_is_eos:
        tokenizer.pad_token = tokenizer.eos_token
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    names = list(TABLE)
    indices = [10 + i for i in range(len(names))]
    batch, caught = collate(collator, [sample(TABLE[name], idx, eval_mode) for name, idx in zip(names, indices)])
    expected = reference_labels(batch["input_ids"], batch["attention_mask"], collator.response_token_ids,
                                indices if eval_mode else None)
    assert batch["labels"].tolist() == expected
    assert batch["labels"].dtype == torch.long and batch["labels"].shape == batch["input_ids"].shape
    row = names.index("first-id-alone")
    assert [str(w.message) for w in caught] == [no_template_warning(tokenizer, batch["input_ids"][row])]


def test_first_occurrence_counts_and_padding_never_trains(tokenizer):
    tokenizer.pad_token = tokenizer.eos_token
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    batch, _ = collate(collator, [sample(TABLE["template-twice"], 0), sample(TABLE["short"], 1)])
    template = collator.response_token_ids
    twice = batch["input_ids"][0].tolist()
    first, second = [p for p in range(len(twice)) if twice[p:p + 4] == template]
    assert batch["labels"][0, :first + 4].tolist() == [IGNORE] * (first + 4)
    assert batch["labels"][0, first + 4:].tolist() == twice[first + 4:]
    assert second > first + 4
    # The short row: its template masked, "ok" and nothing else trained; the padding (the eos id) is ignored.
    ok_ids = tokenizer.encode("ok", add_special_tokens=False)
    trained = [label for label in batch["labels"][1].tolist() if label != IGNORE]
    assert trained == ok_ids
    assert batch["input_ids"][1, -1] == tokenizer.eos_token_id


def test_a_trained_end_of_sequence_that_equals_the_pad_id_stays_trained(tokenizer):
    tokenizer.pad_token = tokenizer.eos_token
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    batch, _ = collate(collator, [sample(TABLE["template-once"], 0), sample(TABLE["template-once"] + " more", 1)])
    shorter = batch["labels"][0].tolist()
    real_length = int(batch["attention_mask"][0].sum())
    assert shorter[real_length - 1] == tokenizer.eos_token_id
    assert shorter[real_length:] == [IGNORE] * (len(shorter) - real_length)


def test_template_cut_off_by_truncation_ignores_the_row_with_the_warning(tokenizer):
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    full = tokenizer(TABLE["template-once"])["input_ids"]
    start = next(p for p in range(len(full)) if full[p:p + 4] == collator.response_token_ids)
    tokenizer.model_max_length = start + 2
    batch, caught = collate(collator, [sample(TABLE["template-once"], 0)])
    assert batch["input_ids"].shape[1] == start + 2
    assert batch["labels"].tolist() == [[IGNORE] * (start + 2)]
    assert [str(w.message) for w in caught] == [no_template_warning(tokenizer, batch["input_ids"][0])]


def test_the_warning_carries_the_whole_decoded_row(tokenizer):
    # Chat data may hold any character, a NUL included; the warning shows the row as decoded, all of it.
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    batch, caught = collate(collator, [sample("before\x00after", 0)])
    assert [str(w.message) for w in caught] == [no_template_warning(tokenizer, batch["input_ids"][0])]
    assert "before\x00after. This instance" in str(caught[0].message)


def test_evaluation_rows_hold_only_their_index(tokenizer):
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    prompts = [BODY + LLAMA_TEMPLATE, "<|begin_of_text|>" + BODY + LLAMA_TEMPLATE, BODY]
    batch, caught = collate(collator, [sample(p, i, True) for p, i in zip(prompts, [7, 3, 5])])
    for row, index in zip(batch["labels"].tolist(), [7, 3, 5]):
        assert row == [index] + [IGNORE] * (len(row) - 1)
    assert len(caught) == 1


def test_training_mode_leaves_position_zero_as_masked_and_samples_lose_their_idx(tokenizer):
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    samples = [sample(TABLE["template-at-start"], 4), sample(TABLE["template-once"], 9)]
    batch, _ = collate(collator, samples)
    assert batch["labels"][:, 0].tolist() == [IGNORE, IGNORE]
    assert all("idx" not in s for s in samples)
    with pytest.raises(KeyError, match="idx"):
        collator(samples)


def test_batch_of_one_is_the_same_with_or_without_the_padding_mask(tokenizer):
    collator = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)
    batch, _ = collate(collator, [sample(TABLE["template-once"], 0)])
    assert bool(batch["attention_mask"].all())
    assert batch["labels"].tolist() == reference_labels(batch["input_ids"], None, collator.response_token_ids)


@pytest.mark.parametrize(
    "samples, error",
    [
        ([], IndexError),
        ([{"prompt": "x", "images": [], "idx": 0}], KeyError),
        ([{"prompt": "x", "images": [], "eval_mode": False}], KeyError),
        ([sample("x", 0), dict(sample("y", 1), extra=1)], KeyError),
    ],
    ids=["empty", "no-eval-mode", "no-idx", "key-the-first-lacks"],
)
def test_collator_failures(tokenizer, samples, error):
    with pytest.raises(error):
        QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)(samples)


def test_a_template_without_token_ids_fails_at_the_first_row(tokenizer):
    with pytest.raises(IndexError):
        QuelvarDataCollator(tokenizer, "")([sample("x", 0)])


def test_extra_sample_keys_reach_the_encoder(tokenizer, monkeypatch):
    seen = []

    def recording_encoder(tokenizer_, processor, values):
        seen.append(dict(values))
        return default_encoder(tokenizer_, processor, values)

    monkeypatch.setattr(dataset, "get_encoder", lambda processor, tokenizer_: recording_encoder)
    batch = QuelvarDataCollator(tokenizer, LLAMA_TEMPLATE)([dict(sample("a", 0), source="s1"),
                                                           dict(sample("b", 1), source="s2")])
    assert seen == [{"prompt": ["a", "b"], "images": [[], []], "source": ["s1", "s2"]}]
    assert "labels" in batch


def test_same_labels_as_the_completion_only_collator_of_the_library_where_their_rules_agree(tokenizer, text_data,
                                                                                             recipe):
    # One template occurrence per row and a pad id that no real token uses: here both sets of rules meet.
    train, _, collator = load_dataset(text_data, tokenizer, recipe)
    samples = [train[i] for i in range(6)]
    prompts = [s["prompt"] for s in samples]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        peer = DataCollatorForCompletionOnlyLM(LLAMA_TEMPLATE, tokenizer=tokenizer)
    peer_batch = peer([tokenizer(p) for p in prompts])
    ours = collator(samples)
    assert torch.equal(ours["input_ids"], peer_batch["input_ids"])
    assert torch.equal(ours["labels"], peer_batch["labels"])


def test_training_batches_through_a_data_loader_give_a_loss(tokenizer, text_data, recipe, llama_model):
    train, _, collator = load_dataset(text_data, tokenizer, recipe)
    loader = torch.utils.data.DataLoader(train, batch_size=4, collate_fn=collator)
    batch = next(iter(loader))
    trained = batch["labels"] != IGNORE
    assert 0 < int(trained.sum()) < batch["labels"].numel()
    output = llama_model(**batch)
    assert torch.isfinite(output.loss)
    output.loss.backward()
    llama_model.zero_grad()


def test_image_batches_through_the_qwen_processor(tiny_qwen_dir, image_data, recipe, qwen_model):
    loaded = load_model(tiny_qwen_dir)
    train, test, collator = load_dataset(image_data, loaded.tokenizer, recipe, processor=loaded.processor)
    batch, caught = collate(collator, [train[0], train[1], train[2]])
    assert caught == []
    assert batch["image_grid_thw"].tolist() == [[1, 4, 4]] * 3
    assert batch["pixel_values"].shape[0] == 3 * 16
    expected = reference_labels(batch["input_ids"], batch["attention_mask"], collator.response_token_ids)
    assert batch["labels"].tolist() == expected
    assert torch.isfinite(qwen_model(**batch).loss)

    _, evaluation, eval_collator = load_dataset(image_data, loaded.tokenizer, recipe, loaded.processor, 4, True)
    eval_batch = eval_collator([evaluation[2], evaluation[3]])
    assert eval_batch["labels"][:, 0].tolist() == [2, 3]
    assert bool((eval_batch["labels"][:, 1:] == IGNORE).all())


def test_left_padded_evaluation_batch_keeps_the_index_in_position_zero(tokenizer, text_data, recipe):
    tokenizer.padding_side = "left"
    _, test, collator = load_dataset(text_data, tokenizer, recipe, None, 1000, True)
    samples = [test[i] for i in range(4)]
    batch = collator(samples)
    assert not bool(batch["attention_mask"][:, 0].all()), "the fixture should give rows of different lengths"
    assert batch["labels"][:, 0].tolist() == [0, 1, 2, 3]
    assert bool((batch["labels"][:, 1:] == IGNORE).all())


# ---------------------------------------------------------------------------
# Dataset loading


def test_load_dataset_builds_both_splits_and_the_collator(tokenizer, text_data, recipe):
    train, test, collator = load_dataset(text_data, tokenizer, recipe)
    assert (len(train), len(test)) == (24, 8)
    assert train.preprocessor is test.preprocessor
    assert train.tokenizer is tokenizer and collator.tokenizer is tokenizer
    assert train.processor is None and collator.processor is None
    assert train.eval_mode is False and test.eval_mode is False
    assert collator.response_template == LLAMA_TEMPLATE
    assert get_encoder(collator.processor, tokenizer) is default_encoder
    first = train[0]
    assert first["prompt"] == llama_render(
        [("system", "You are a helpful assistant."), ("user", "What colour is the sky?"),
         ("assistant", "The sky is blue.")]) + EOS


def test_max_eval_samples_limits_only_the_test_split(tokenizer, text_data, recipe):
    train, test, _ = load_dataset(text_data, tokenizer, recipe, max_eval_samples=5)
    assert (len(train), len(test)) == (24, 5)
    train, test, _ = load_dataset(text_data, tokenizer, recipe, max_eval_samples=100)
    assert (len(train), len(test)) == (24, 8)


def test_evaluation_mode_reaches_both_splits_and_the_collator(tokenizer, text_data, recipe):
    train, test, collator = load_dataset(text_data, tokenizer, recipe, None, 1000, True)
    assert train[0]["prompt"].endswith(LLAMA_TEMPLATE) and test[0]["prompt"].endswith(LLAMA_TEMPLATE)
    assert collator([test[5]])["labels"][0, 0] == 5


def test_processor_is_shared_by_both_splits_and_the_collator(tiny_qwen_dir, image_data, recipe):
    loaded = load_model(tiny_qwen_dir)
    train, test, collator = load_dataset(image_data, loaded.tokenizer, recipe, processor=loaded.processor)
    assert train.processor is test.processor is collator.processor is loaded.processor
    assert collator.response_template == "<|im_start|>assistant\n"


def write_recipe(directory, code, meta):
    os.makedirs(os.path.join(directory, "preprocessor"), exist_ok=True)
    if code is not None:
        with open(os.path.join(directory, "preprocessor", "code.py"), "w") as file:
            file.write(code)
    if meta is not None:
        with open(os.path.join(directory, "preprocessor", "meta.json"), "w") as file:
            file.write(meta)
    return str(directory)


@pytest.mark.parametrize(
    "code, meta, error, message",
    [
        (None, '{"fn_name": "to_chat_sample"}', FileNotFoundError, "code.py"),
        ("def f(row):\n    return row\n", None, FileNotFoundError, "meta.json"),
        ("def f(row):\n    return row\n", "{not json", json.JSONDecodeError, None),
        ("def f(row):\n    return row\n", '{"name": "f"}', KeyError, "fn_name"),
        ("def f(row):\n    return row\n", '{"fn_name": "g"}', ValueError, "Function 'g' not found in source code."),
        ("def f(row):\n    return row\n", '{"fn_name": 7}', TypeError, None),
    ],
    ids=["no-code", "no-meta", "bad-json", "no-fn-name", "absent-function", "fn-name-not-text"],
)
def test_a_broken_recipe_fails_before_the_dataset_is_opened(tmp_path, tokenizer, code, meta, error, message):
    recipe_dir = write_recipe(tmp_path / "recipe", code, meta)
    with pytest.raises(error) as caught:
        load_dataset(str(tmp_path / "no-such-dataset"), tokenizer, recipe_dir)
    if message is not None:
        assert message in str(caught.value)


def test_extra_meta_keys_are_ignored(tmp_path, tokenizer, text_data, recipe):
    with open(os.path.join(recipe, "preprocessor", "code.py")) as file:
        code = file.read()
    recipe_dir = write_recipe(tmp_path / "recipe", code, '{"fn_name": "to_chat_sample", "version": 3, "x": null}')
    train, _, _ = load_dataset(text_data, tokenizer, recipe_dir)
    assert train[1]["prompt"].startswith("<|begin_of_text|>")


def test_a_dataset_without_a_test_split_fails_even_for_training(tmp_path, tokenizer, recipe):
    only_train = DatasetDict({"train": Dataset.from_dict({"question": ["q"], "answer": ["a"], "system": [""]})})
    only_train.save_to_disk(str(tmp_path / "data"))
    with pytest.raises(KeyError):
        load_dataset(str(tmp_path / "data"), tokenizer, recipe)
    with pytest.raises(FileNotFoundError):
        load_dataset(str(tmp_path / "missing"), tokenizer, recipe)


def test_load_dataset_reads_its_dependencies_when_called(monkeypatch, tokenizer, text_data, recipe):
    monkeypatch.setattr(dataset, "detect_response_template", lambda tokenizer_: "<|eot_id|>")
    _, _, collator = load_dataset(text_data, tokenizer, recipe)
    assert collator.response_template == "<|eot_id|>"


def test_load_dataset_arguments(tokenizer):
    with pytest.raises(TypeError) as caught:
        load_dataset("a", tokenizer)
    assert str(caught.value) == "load_dataset() takes at least 3 positional arguments (2 given)"
    with pytest.raises(TypeError) as caught:
        load_dataset("a", tokenizer, "r", None, 10, False, "extra")
    assert str(caught.value) == "load_dataset() takes at most 6 positional arguments (7 given)"
    with pytest.raises(TypeError) as caught:
        load_dataset("a", tokenizer, "r", eval=True)
    assert str(caught.value) == "load_dataset() got an unexpected keyword argument 'eval'"
