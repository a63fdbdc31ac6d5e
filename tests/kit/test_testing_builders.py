"""The tiny local models, dataset and recipe that the tests, the demo and the benchmarks share."""
import json
import os

import torch
from datasets import load_from_disk
from safetensors.torch import load_file
from transformers import AutoTokenizer

from quelvar_sdk.dto.model import ModelChatInput, Role
from quelvar_sdk.testing import build_chat_dataset, build_recipe, build_tiny_llama
from quelvar_sdk.testing.models import build_tiny_qwen2_5_vl_processor


def test_two_builds_of_the_tiny_model_are_identical_and_leave_the_global_generator_alone(tmp_path):
    torch.manual_seed(123)
    expected_next = torch.rand(1)
    torch.manual_seed(123)
    first = build_tiny_llama(tmp_path / "a")
    assert torch.equal(torch.rand(1), expected_next)
    second = build_tiny_llama(tmp_path / "b")
    weights_a = load_file(os.path.join(first, "model.safetensors"))
    weights_b = load_file(os.path.join(second, "model.safetensors"))
    assert weights_a.keys() == weights_b.keys()
    assert all(torch.equal(weights_a[name], weights_b[name]) for name in weights_a)
    projections = [name for name in weights_a if name.endswith("q_proj.weight")]
    assert len(projections) == 2


def test_dataset_rows_through_the_recipe_and_tokenizer(tmp_path):
    tokenizer = AutoTokenizer.from_pretrained(build_tiny_llama(tmp_path / "model"))
    splits = load_from_disk(build_chat_dataset(tmp_path / "data", with_images=True))
    assert {name: len(split) for name, split in splits.items()} == {"train": 24, "test": 8}
    recipe = build_recipe(tmp_path / "recipe")
    with open(os.path.join(recipe, "preprocessor", "meta.json")) as file:
        meta = json.load(file)
    namespace = {}
    with open(os.path.join(recipe, "preprocessor", "code.py")) as file:
        exec(file.read(), namespace)
    sample = namespace[meta["fn_name"]](splits["train"][0])
    assert isinstance(sample, ModelChatInput)
    assert [message.role for message in sample.messages] == [Role.SYSTEM, Role.USER, Role.ASSISTANT]
    assert sample.images[0].size == (56, 56)
    # The byte-level vocabulary covers the dataset's words with merges, not single bytes.
    ids = tokenizer(sample.messages[1].content)["input_ids"]
    assert 0 < len(ids) <= len(sample.messages[1].content.split()) + 2


def test_qwen_processor_turns_one_image_into_four_image_tokens():
    from quelvar_sdk.testing import chat_image

    processor = build_tiny_qwen2_5_vl_processor()
    batch = processor(text=["<|vision_start|><|image_pad|><|vision_end|>hi"], images=[chat_image("red")], return_tensors="pt")
    image_token = processor.tokenizer.convert_tokens_to_ids("<|image_pad|>")
    assert int((batch["input_ids"] == image_token).sum()) == 4
    assert batch["image_grid_thw"].tolist() == [[1, 4, 4]]
