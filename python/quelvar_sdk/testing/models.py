"""Tiny model directories: a Llama-style causal language model and a Qwen2.5-VL-style vision-language model.

The weights are random but seeded, the tokenizers are byte-level BPE vocabularies
trained on the chat dataset's own text with the `tokenizers` library, and the chat
templates put every turn between special tokens so that a response template
tokenises the same alone as inside a prompt.
"""
import os
from typing import Iterable, List, Optional

from quelvar_sdk.testing.data import corpus_lines

TINY_CHAT_TEMPLATE = (
    "{{ bos_token }}"
    "{% for message in messages %}"
    "<|start_header_id|>{{ message['role'] }}<|end_header_id|>\n{{ message['content'] }}<|eot_id|>"
    "{% endfor %}"
    "{% if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n{% endif %}"
)
"""Chat template of the tiny Llama-style model: turns end with <|eot_id|>, which is not its end-of-sequence token."""

LLAMA_SPECIAL_TOKENS = ["<|begin_of_text|>", "<|end_of_text|>", "<|pad|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"]

QWEN_CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "<|im_start|>{{ message['role'] }}\n"
    "{% if message['content'] is string %}{{ message['content'] }}"
    "{% else %}{% for part in message['content'] %}"
    "{% if part['type'] == 'image' %}<|vision_start|><|image_pad|><|vision_end|>"
    "{% elif part['type'] == 'text' %}{{ part['text'] }}{% endif %}"
    "{% endfor %}{% endif %}<|im_end|>\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)
"""Chat template of the tiny Qwen2.5-VL-style model (tokenizer and processor alike); content may be a part list."""

QWEN_SPECIAL_TOKENS = [
    "<|endoftext|>",
    "<|im_start|>",
    "<|im_end|>",
    "<|vision_start|>",
    "<|vision_end|>",
    "<|image_pad|>",
    "<|video_pad|>",
]

# Room for every byte, the special tokens and a few hundred merges of the dataset's words.
_VOCABULARY_SIZE = 512


def _train_byte_level_bpe(special_tokens: List[str], extra_lines: Iterable[str]):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=_VOCABULARY_SIZE,
        special_tokens=special_tokens,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tokenizer.train_from_iterator(list(corpus_lines()) + list(extra_lines), trainer=trainer)
    return tokenizer


def build_tiny_tokenizer(model_max_length: int = 2048):
    """The tiny Llama-style model's fast tokenizer, built in memory (bos, eos, pad and chat template set)."""
    from transformers import PreTrainedTokenizerFast

    backend = _train_byte_level_bpe(LLAMA_SPECIAL_TOKENS, ["system", "user", "assistant"])
    return PreTrainedTokenizerFast(
        tokenizer_object=backend,
        bos_token="<|begin_of_text|>",
        eos_token="<|end_of_text|>",
        pad_token="<|pad|>",
        additional_special_tokens=["<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"],
        model_max_length=model_max_length,
        chat_template=TINY_CHAT_TEMPLATE,
        model_input_names=["input_ids", "attention_mask"],
    )


def build_tiny_llama(directory, num_hidden_layers: int = 2, hidden_size: int = 64, seed: int = 0) -> str:
    """Saves a seeded tiny `LlamaForCausalLM` (float32, `nn.Linear` projections) and its tokenizer; returns the path."""
    import torch
    from transformers import GenerationConfig, LlamaConfig, LlamaForCausalLM

    path = os.fspath(directory)
    tokenizer = build_tiny_tokenizer()
    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=hidden_size * 2,
        num_hidden_layers=num_hidden_layers,
        num_attention_heads=4,
        num_key_value_heads=2,
        max_position_embeddings=tokenizer.model_max_length,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
        tie_word_embeddings=False,
        torch_dtype="float32",
    )
    generator_state = torch.random.get_rng_state()
    torch.manual_seed(seed)
    try:
        model = LlamaForCausalLM(config).to(torch.float32)
    finally:
        torch.random.set_rng_state(generator_state)
    model.generation_config = GenerationConfig(
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=[tokenizer.eos_token_id, tokenizer.convert_tokens_to_ids("<|eot_id|>")],
        pad_token_id=tokenizer.pad_token_id,
    )
    model.save_pretrained(path)
    tokenizer.save_pretrained(path)
    return path


def build_tiny_qwen_tokenizer(model_max_length: int = 2048):
    """The tiny Qwen2.5-VL-style model's `Qwen2TokenizerFast`, with the vision special tokens, built in memory."""
    from transformers import Qwen2TokenizerFast

    backend = _train_byte_level_bpe(QWEN_SPECIAL_TOKENS, ["system", "user", "assistant"])
    return Qwen2TokenizerFast(
        tokenizer_object=backend,
        eos_token="<|im_end|>",
        pad_token="<|endoftext|>",
        unk_token=None,
        bos_token=None,
        additional_special_tokens=QWEN_SPECIAL_TOKENS[1:],
        model_max_length=model_max_length,
        chat_template=QWEN_CHAT_TEMPLATE,
    )


def build_tiny_qwen2_5_vl_processor(tokenizer=None):
    """A real `Qwen2_5_VLProcessor` from local parts: the slow Qwen2-VL image processor, the tokenizer, the chat template.

    Images are resized to at most 112x112 pixels, so a 56x56 image becomes 16
    patches of 14 pixels and 4 image tokens after the 2x2 merge.
    """
    from transformers import Qwen2VLImageProcessor

    from quelvar_sdk.utils.model import assemble_qwen2_5_vl_processor

    if tokenizer is None:
        tokenizer = build_tiny_qwen_tokenizer()
    image_processor = Qwen2VLImageProcessor(
        min_pixels=28 * 28,
        max_pixels=112 * 112,
        patch_size=14,
        temporal_patch_size=2,
        merge_size=2,
    )
    return assemble_qwen2_5_vl_processor(image_processor, tokenizer, QWEN_CHAT_TEMPLATE)


def build_tiny_qwen2_5_vl(directory, seed: int = 0) -> str:
    """Saves a seeded tiny `Qwen2_5_VLForConditionalGeneration` with its processor and tokenizer; returns the path."""
    import torch
    from transformers import Qwen2_5_VLConfig, Qwen2_5_VLForConditionalGeneration

    path = os.fspath(directory)
    processor = build_tiny_qwen2_5_vl_processor()
    tokenizer = processor.tokenizer
    hidden_size = 64
    config = Qwen2_5_VLConfig(
        text_config={
            "vocab_size": len(tokenizer),
            "hidden_size": hidden_size,
            "intermediate_size": hidden_size * 2,
            "num_hidden_layers": 2,
            "num_attention_heads": 4,
            "num_key_value_heads": 2,
            "max_position_embeddings": tokenizer.model_max_length,
            "rope_scaling": {"type": "mrope", "mrope_section": [2, 3, 3]},
            "tie_word_embeddings": False,
            "bos_token_id": None,
            "eos_token_id": tokenizer.eos_token_id,
            "pad_token_id": tokenizer.pad_token_id,
        },
        vision_config={
            "depth": 2,
            "hidden_size": 32,
            "intermediate_size": 64,
            "num_heads": 2,
            "patch_size": 14,
            "spatial_merge_size": 2,
            "temporal_patch_size": 2,
            "window_size": 56,
            "fullatt_block_indexes": [1],
            "out_hidden_size": hidden_size,
        },
        image_token_id=tokenizer.convert_tokens_to_ids("<|image_pad|>"),
        video_token_id=tokenizer.convert_tokens_to_ids("<|video_pad|>"),
        vision_start_token_id=tokenizer.convert_tokens_to_ids("<|vision_start|>"),
        vision_end_token_id=tokenizer.convert_tokens_to_ids("<|vision_end|>"),
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
        tie_word_embeddings=False,
        torch_dtype="float32",
    )
    generator_state = torch.random.get_rng_state()
    torch.manual_seed(seed)
    try:
        model = Qwen2_5_VLForConditionalGeneration(config).to(torch.float32)
    finally:
        torch.random.set_rng_state(generator_state)
    model.save_pretrained(path)
    processor.save_pretrained(path)
    return path


def response_template_of(tokenizer) -> Optional[str]:
    """The generation prompt the tiny templates write before an assistant reply, for tests that need it literally."""
    template = getattr(tokenizer, "chat_template", None)
    if template == TINY_CHAT_TEMPLATE:
        return "<|start_header_id|>assistant<|end_header_id|>\n"
    if template == QWEN_CHAT_TEMPLATE:
        return "<|im_start|>assistant\n"
    return None
