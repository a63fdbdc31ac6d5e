"""Model utilities of the kit: load local model directories with their tokenizer and processor.

Every loader reads a local directory only and asks the libraries for local
files only: a path that is no directory fails at once and is never looked up on
a model hub. A 4-bit quantisation configuration is honoured where bitsandbytes
can quantise on this machine; where it cannot, the model loads unquantised after one warning.
"""
import functools
import os
import warnings
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import torch

__all__ = [
    "LoadedModel",
    "assemble_qwen2_5_vl_processor",
    "bitsandbytes_can_quantise",
    "detect_response_template",
    "load_empty_model",
    "load_model",
    "load_model_for_evaluation",
    "load_model_for_training",
    "load_processor",
]


@dataclass
class LoadedModel:
    """What the loaders return: the model, the tokenizer to use, and the processor of a vision-language model."""

    model: Any
    """The network, a `torch.nn.Module` with `save_pretrained(directory)`."""
    tokenizer: Any
    """The tokenizer for prompts and labels; the processor's own tokenizer when there is a processor."""
    processor: Any = None
    """The processor of a vision-language model, or None for a text-only model."""


# Files whose presence tells that a model directory comes with a processor.
_PROCESSOR_FILES = ("processor_config.json", "preprocessor_config.json")


def _model_class(config):
    """The class the directory was saved from, so a loaded model has the same module tree as when it was saved."""
    import transformers

    for name in getattr(config, "architectures", None) or []:
        model_class = getattr(transformers, name, None)
        if model_class is not None:
            return model_class
    if getattr(config, "vision_config", None) is not None:
        return transformers.AutoModelForImageTextToText
    return transformers.AutoModelForCausalLM


def load_empty_model(model_path: str):
    """The model of `model_path` built on the meta device: no weights, the same named modules as `load_model`'s."""
    from accelerate import init_empty_weights
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    model_class = _model_class(config)
    with init_empty_weights():
        if hasattr(model_class, "_from_config"):
            return model_class._from_config(config)
        return model_class.from_config(config)


def assemble_qwen2_5_vl_processor(image_processor, tokenizer, chat_template: Optional[str] = None):
    """A `Qwen2_5_VLProcessor` from its image processor, tokenizer and chat template.

    Transformers builds the Qwen2.5-VL video processor only when torchvision is
    installed. Without it, the processor gets the library's base video
    processor, which needs nothing further: the kit never hands videos to it.
    """
    from transformers import Qwen2_5_VLProcessor

    try:
        from transformers import Qwen2VLVideoProcessor

        video_processor = Qwen2VLVideoProcessor()
    except ImportError:
        video_processor = None
    if video_processor is not None:
        return Qwen2_5_VLProcessor(
            image_processor=image_processor,
            tokenizer=tokenizer,
            video_processor=video_processor,
            chat_template=chat_template,
        )
    from transformers.video_processing_utils import BaseVideoProcessor

    processor = Qwen2_5_VLProcessor.__new__(Qwen2_5_VLProcessor)
    # The constructor checks each part against the class named here; without
    # torchvision that name resolves to a placeholder that nothing is an
    # instance of, so the check is pointed at the base video processor's
    # still-image base class, which is always importable.
    processor.video_processor_class = "BaseImageProcessor"
    Qwen2_5_VLProcessor.__init__(
        processor,
        image_processor=image_processor,
        tokenizer=tokenizer,
        video_processor=BaseVideoProcessor(),
        chat_template=chat_template,
    )
    return processor


def _read_chat_template(model_path: str) -> Optional[str]:
    import json

    jinja = os.path.join(model_path, "chat_template.jinja")
    if os.path.isfile(jinja):
        with open(jinja, encoding="utf-8") as file:
            return file.read()
    legacy = os.path.join(model_path, "chat_template.json")
    if os.path.isfile(legacy):
        with open(legacy, encoding="utf-8") as file:
            return json.load(file).get("chat_template")
    return None


def load_processor(model_path: str):
    """The processor saved in `model_path`, or None when the directory has none."""
    if not any(os.path.isfile(os.path.join(model_path, name)) for name in _PROCESSOR_FILES):
        return None
    from transformers import AutoConfig, AutoImageProcessor, AutoProcessor, AutoTokenizer

    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    try:
        return AutoProcessor.from_pretrained(model_path, use_fast=False, local_files_only=True)
    except ImportError:
        if getattr(config, "model_type", None) != "qwen2_5_vl":
            raise
    # Only the video part needed the missing package: assemble the rest.
    image_processor = AutoImageProcessor.from_pretrained(model_path, use_fast=False, local_files_only=True)
    tokenizer = AutoTokenizer.from_pretrained(model_path, local_files_only=True)
    return assemble_qwen2_5_vl_processor(image_processor, tokenizer, _read_chat_template(model_path))


def _load_tokenizer_and_processor(model_path: str) -> Tuple[Any, Any]:
    from transformers import AutoTokenizer

    processor = load_processor(model_path)
    tokenizer = (
        processor.tokenizer if processor is not None else AutoTokenizer.from_pretrained(model_path, local_files_only=True)
    )
    if tokenizer.pad_token is None and tokenizer.eos_token is not None:
        # Batches are padded; a tokenizer without its own pad token pads with end-of-sequence.
        tokenizer.pad_token = tokenizer.eos_token
    return tokenizer, processor


@functools.lru_cache(maxsize=None)
def bitsandbytes_can_quantise() -> Tuple[bool, str]:
    """Whether bitsandbytes quantises to 4 bits here, tried once on a small matrix; with the reason when not."""
    device = "cuda" if torch.cuda.is_available() else "cpu"
    try:
        import bitsandbytes.functional as functional

        weight = torch.linspace(-1.0, 1.0, 64 * 64, device=device).reshape(64, 64)
        packed, state = functional.quantize_4bit(weight, quant_type="nf4")
        restored = functional.dequantize_4bit(packed, state)
    except Exception as error:  # an absent library, an unsupported device or backend
        return False, f"{type(error).__name__}: {error}"
    if packed.numel() * packed.element_size() * 2 > weight.numel() + 64:
        return False, "bitsandbytes did not pack the weights into 4 bits"
    if not torch.allclose(restored.float(), weight, atol=0.15):
        return False, "bitsandbytes gave back weights that do not match the originals"
    return True, ""


_warned_unquantised = False


def _usable_quantisation(bnb_config):
    """The configuration to load with: `bnb_config` where 4-bit works here, else None after a single warning."""
    global _warned_unquantised
    if bnb_config is None or not getattr(bnb_config, "load_in_4bit", False):
        return bnb_config
    usable, reason = bitsandbytes_can_quantise()
    if usable:
        return bnb_config
    if not _warned_unquantised:
        _warned_unquantised = True
        warnings.warn(
            "4-bit quantisation is not available on this machine (" + reason + "); "
            "models are loaded unquantised, so they need several times more memory.",
            UserWarning,
            stacklevel=3,
        )
    return None


def _device_map(quantised: bool):
    if quantised and torch.cuda.is_available():
        return {"": int(os.environ.get("LOCAL_RANK", "0"))}
    return None


def _load_network(model_path: str, bnb_config, dtype):
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    quantisation = _usable_quantisation(bnb_config)
    return _model_class(config).from_pretrained(
        model_path,
        quantization_config=quantisation,
        dtype=dtype,
        device_map=_device_map(quantisation is not None),
        local_files_only=True,
    )


def _is_quantised(model) -> bool:
    return bool(getattr(model, "is_loaded_in_4bit", False) or getattr(model, "is_loaded_in_8bit", False))


def load_model(model_path: str, peft_config=None, bnb_config=None, dtype=torch.float32) -> LoadedModel:
    """Loads `model_path` with its tokenizer and processor, quantised by `bnb_config` when it is given.

    With a low-rank adapter configuration, the model carries a freshly
    initialised adapter, which the caller saves with `save_pretrained`.
    """
    model = _load_network(model_path, bnb_config, dtype)
    tokenizer, processor = _load_tokenizer_and_processor(model_path)
    if peft_config is not None:
        from peft import get_peft_model, prepare_model_for_kbit_training

        if _is_quantised(model):
            model = prepare_model_for_kbit_training(model, use_gradient_checkpointing=False)
        model = get_peft_model(model, peft_config)
    return LoadedModel(model=model, tokenizer=tokenizer, processor=processor)


def load_model_for_evaluation(model_path: str, adapter_path: str, bnb_config=None, dtype=torch.float32) -> LoadedModel:
    """Loads `model_path` with the adapter saved in `adapter_path` applied, in evaluation mode."""
    from peft import PeftConfig, PeftModel

    model = _load_network(model_path, bnb_config, dtype)
    tokenizer, processor = _load_tokenizer_and_processor(model_path)
    # The configuration is read here: PEFT's own probe for it would ask a model hub when the path is no directory.
    config = PeftConfig.from_pretrained(adapter_path, local_files_only=True)
    if config.task_type is None:
        # An adapter saved without a task type (adapter initialisation writes
        # none) would be wrapped in the plain PEFT model, which keeps a generation
        # configuration installed on it to itself while generation reads the base
        # model's: an evaluation's length and beam settings would be ignored. The
        # causal-language-model wrapper hands its configuration on when it generates.
        config.task_type = "CAUSAL_LM"
    model = PeftModel.from_pretrained(model, adapter_path, is_trainable=False, config=config, local_files_only=True)
    model.eval()
    return LoadedModel(model=model, tokenizer=tokenizer, processor=processor)


def load_model_for_training(
    model_path: str, adapter_path: Optional[str] = None, bnb_config=None, dtype=torch.float32
) -> LoadedModel:
    """Loads `model_path` for training the adapter saved in `adapter_path` (for example a run's initialised one).

    Without an adapter path it is `load_model` without an adapter.
    """
    model = _load_network(model_path, bnb_config, dtype)
    tokenizer, processor = _load_tokenizer_and_processor(model_path)
    if adapter_path is not None:
        from peft import PeftConfig, PeftModel, prepare_model_for_kbit_training

        config = PeftConfig.from_pretrained(adapter_path, local_files_only=True)
        if _is_quantised(model):
            model = prepare_model_for_kbit_training(model, use_gradient_checkpointing=False)
        model = PeftModel.from_pretrained(model, adapter_path, is_trainable=True, config=config, local_files_only=True)
    return LoadedModel(model=model, tokenizer=tokenizer, processor=processor)


# Turn texts that no real conversation holds, so their positions in a rendering are unambiguous.
_USER_MARK = "quelvar-user-turn-5f1c"
_REPLY_MARK = "quelvar-assistant-reply-9d27"


def detect_response_template(tokenizer) -> str:
    """The text the tokenizer's chat template writes right before an assistant reply.

    Renders a one-turn conversation with and without a reply: what lies between
    the user's text and the reply, less what closes a user turn on its own, is
    the template. Templates that write something only at the very end of a
    conversation fall back to the generation prompt.
    """
    user = [{"role": "user", "content": _USER_MARK}]
    with_reply = tokenizer.apply_chat_template(
        user + [{"role": "assistant", "content": _REPLY_MARK}], tokenize=False
    )
    user_only = tokenizer.apply_chat_template(user, tokenize=False, add_generation_prompt=False)
    user_at = with_reply.find(_USER_MARK)
    reply_at = with_reply.find(_REPLY_MARK, user_at + len(_USER_MARK)) if user_at >= 0 else -1
    user_only_at = user_only.find(_USER_MARK)
    if reply_at < 0 or user_only_at < 0:
        # A template that drops the user's text or the reply leaves nothing to measure between them.
        raise ValueError(
            f"Could not detect the response template of tokenizer {_tokenizer_name(tokenizer)!r}: "
            "its chat template does not write the user's text followed by the assistant's reply"
        )
    between = with_reply[user_at + len(_USER_MARK) : reply_at]
    user_closing = user_only[user_only_at + len(_USER_MARK) :]
    if user_closing and between.startswith(user_closing) and len(between) > len(user_closing):
        return between[len(user_closing) :]
    prompted = tokenizer.apply_chat_template(user, tokenize=False, add_generation_prompt=True)
    if prompted.startswith(user_only) and len(prompted) > len(user_only):
        return prompted[len(user_only) :]
    if between:
        return between
    raise ValueError(
        f"Could not detect the response template of tokenizer {_tokenizer_name(tokenizer)!r}: "
        "the chat template writes nothing before an assistant reply"
    )


def _tokenizer_name(tokenizer) -> str:
    """The tokenizer's local path or hub name, else its class name."""
    name = getattr(tokenizer, "name_or_path", None)
    return name if isinstance(name, str) and name else type(tokenizer).__name__
