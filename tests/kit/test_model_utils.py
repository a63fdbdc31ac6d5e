"""The kit's model utilities on the tiny local model directories."""
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest
import torch
from peft import LoraConfig, PeftModel
from transformers import AutoTokenizer, BitsAndBytesConfig, PreTrainedTokenizerFast, Qwen2_5_VLProcessor

from quelvar_sdk.utils import model as model_utils
from quelvar_sdk.utils.model import (
    LoadedModel,
    bitsandbytes_can_quantise,
    detect_response_template,
    load_empty_model,
    load_model,
    load_model_for_evaluation,
    load_model_for_training,
)


def _module_paths(model):
    return [name for name, _ in model.named_modules()]


def test_text_model_loads_with_its_tokenizer_and_no_processor(tiny_llama_dir):
    loaded = load_model(tiny_llama_dir)
    assert isinstance(loaded, LoadedModel)
    assert type(loaded.model).__name__ == "LlamaForCausalLM"
    assert isinstance(loaded.tokenizer, PreTrainedTokenizerFast)
    assert not loaded.processor
    assert loaded.tokenizer.pad_token == "<|pad|>"
    assert next(loaded.model.parameters()).dtype == torch.float32


def test_vision_language_model_loads_a_real_qwen_processor_whose_tokenizer_is_used(tiny_qwen_dir):
    loaded = load_model(tiny_qwen_dir)
    assert type(loaded.model).__name__ == "Qwen2_5_VLForConditionalGeneration"
    assert type(loaded.processor) is Qwen2_5_VLProcessor
    assert loaded.tokenizer is loaded.processor.tokenizer
    assert loaded.processor.chat_template == loaded.tokenizer.chat_template


def test_a_tokenizer_without_pad_token_pads_with_end_of_sequence(tmp_path, tiny_llama_dir):
    directory = shutil.copytree(tiny_llama_dir, tmp_path / "model")
    tokenizer = AutoTokenizer.from_pretrained(directory)
    tokenizer.pad_token = None
    tokenizer.save_pretrained(directory)
    loaded = load_model(str(directory))
    assert loaded.tokenizer.pad_token == loaded.tokenizer.eos_token == "<|end_of_text|>"


@pytest.mark.parametrize("which", ["llama", "qwen"])
def test_empty_model_has_the_loaded_models_paths_and_no_weights(which, tiny_llama_dir, tiny_qwen_dir):
    path = tiny_llama_dir if which == "llama" else tiny_qwen_dir
    empty = load_empty_model(path)
    assert _module_paths(empty) == _module_paths(load_model(path).model)
    assert {parameter.device.type for parameter in empty.parameters()} == {"meta"}


def test_four_bit_loading_really_quantises_the_linear_layers(tiny_llama_dir):
    usable, reason = bitsandbytes_can_quantise()
    if not usable:
        pytest.skip("bitsandbytes cannot quantise on this machine: " + reason)
    import bitsandbytes

    config = BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_compute_dtype=torch.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        quantised = load_model(tiny_llama_dir, bnb_config=config).model
    plain = load_model(tiny_llama_dir).model
    projection = quantised.model.layers[0].self_attn.q_proj
    assert isinstance(projection, bitsandbytes.nn.Linear4bit)
    assert projection.weight.dtype == torch.uint8
    assert quantised.is_loaded_in_4bit
    # Same network, 4-bit weights: the loss moves a little, not a lot.
    ids = torch.tensor([[0, 3, 5, 7, 9, 11, 13]])
    with torch.no_grad():
        quantised_loss = quantised(input_ids=ids, labels=ids).loss
        plain_loss = plain(input_ids=ids, labels=ids).loss
    assert quantised_loss != plain_loss
    assert abs(float(quantised_loss) - float(plain_loss)) < 0.5


def test_four_bit_model_with_a_fresh_adapter_trains_and_saves(tmp_path, tiny_llama_dir):
    usable, reason = bitsandbytes_can_quantise()
    if not usable:
        pytest.skip("bitsandbytes cannot quantise on this machine: " + reason)
    import bitsandbytes

    config = BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_compute_dtype=torch.float32)
    loaded = load_model(tiny_llama_dir, _lora(), config, torch.float32)
    assert isinstance(loaded.model, PeftModel)
    base_layer = loaded.model.base_model.model.model.layers[0].self_attn.q_proj.base_layer
    assert isinstance(base_layer, bitsandbytes.nn.Linear4bit)
    ids = torch.tensor([[0, 3, 5, 7, 9]])
    loaded.model(input_ids=ids, labels=ids).loss.backward()
    lora_grads = [p.grad for name, p in loaded.model.named_parameters() if "lora_A" in name]
    assert lora_grads and all(grad is not None for grad in lora_grads)
    loaded.model.save_pretrained(tmp_path / "init")
    assert (tmp_path / "init" / "adapter_model.safetensors").is_file()


def test_without_usable_bitsandbytes_the_model_loads_unquantised_after_one_warning(monkeypatch, tiny_llama_dir):
    # Stands for a machine whose bitsandbytes has no 4-bit backend for its device.
    monkeypatch.setattr(model_utils, "bitsandbytes_can_quantise", lambda: (False, "no 4-bit backend for cpu"))
    monkeypatch.setattr(model_utils, "_warned_unquantised", False)
    config = BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_compute_dtype=torch.float32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = load_model(tiny_llama_dir, bnb_config=config)
        load_model(tiny_llama_dir, None, config, torch.float32)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning) and "4-bit" in str(w.message)]
    assert messages == [
        "4-bit quantisation is not available on this machine (no 4-bit backend for cpu); "
        "models are loaded unquantised, so they need several times more memory."
    ]
    assert not getattr(first.model, "is_loaded_in_4bit", False)
    assert isinstance(first.model.model.layers[0].self_attn.q_proj, torch.nn.Linear)
    assert first.model.model.layers[0].self_attn.q_proj.weight.dtype == torch.float32


def test_a_path_that_is_no_local_directory_never_reaches_a_model_hub(tiny_llama_dir):
    # A mistyped path looks like a hub identifier; the loaders read local directories only, so it just fails.
    # Run where the hub would be reachable (no offline setting), with every name lookup recorded and refused.
    script = textwrap.dedent(
        """
        import socket, sys
        looked_up = []

        def no_network(host, *rest, **keywords):
            looked_up.append(host)
            raise OSError("this test allows no network use")

        socket.getaddrinfo = no_network
        from quelvar_sdk.utils.model import (load_empty_model, load_model, load_model_for_evaluation,
                                             load_model_for_training)
        model = sys.argv[1]
        for name, call in [
            ("empty-model", lambda: load_empty_model("someone/missing-model")),
            ("model", lambda: load_model("someone/missing-model")),
            ("evaluation-adapter", lambda: load_model_for_evaluation(model, "someone/missing-adapter", None)),
            ("training-adapter", lambda: load_model_for_training(model, "someone/missing-adapter")),
        ]:
            try:
                call()
                print(name, "loaded")
            except (OSError, ValueError):
                print(name, "failed", sorted(set(looked_up)))
            looked_up.clear()
        """
    )
    environment = {key: value for key, value in os.environ.items() if not key.endswith("_OFFLINE")}
    result = subprocess.run([sys.executable, "-c", script, tiny_llama_dir], capture_output=True, text=True,
                            env=environment, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "empty-model failed []", "model failed []", "evaluation-adapter failed []", "training-adapter failed []"]


def _lora():
    return LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"], lora_dropout=0.0, task_type="CAUSAL_LM")


def test_adapter_round_trip_through_training_and_evaluation_loaders(tmp_path, tiny_llama_dir):
    with_adapter = load_model(tiny_llama_dir, _lora(), None, torch.float32)
    assert isinstance(with_adapter.model, PeftModel)
    lora_names = [name for name, _ in with_adapter.model.named_parameters() if "lora_" in name]
    assert len(lora_names) == 2 * 2 * 2  # two layers, two projections, A and B
    # A freshly initialised adapter changes nothing (B is zero); give it weight so the round trip shows.
    with torch.no_grad():
        for name, parameter in with_adapter.model.named_parameters():
            if "lora_B" in name:
                parameter.fill_(0.05)
    adapter_dir = tmp_path / "adapter"
    with_adapter.model.save_pretrained(adapter_dir)
    assert (adapter_dir / "adapter_config.json").is_file()

    ids = torch.tensor([[0, 3, 5, 7, 9]])
    base = load_model(tiny_llama_dir).model
    evaluated = load_model_for_evaluation(tiny_llama_dir, str(adapter_dir), None, dtype=torch.float32)
    assert not evaluated.model.training
    with torch.no_grad():
        expected = with_adapter.model(input_ids=ids).logits
        assert torch.allclose(evaluated.model(input_ids=ids).logits, expected, atol=1e-5)
        assert not torch.allclose(base(input_ids=ids).logits, expected, atol=1e-3)

    trained = load_model_for_training(tiny_llama_dir, str(adapter_dir))
    trainable = [name for name, parameter in trained.model.named_parameters() if parameter.requires_grad]
    assert trainable and all("lora_" in name for name in trainable)


def test_evaluation_loader_hands_an_installed_generation_configuration_to_generation(tmp_path, tiny_llama_dir):
    from transformers import GenerationConfig

    # Saved without a task type, as adapter initialisation saves it.
    untyped = LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"], lora_dropout=0.0)
    load_model(tiny_llama_dir, untyped).model.save_pretrained(tmp_path / "adapter")
    evaluated = load_model_for_evaluation(tiny_llama_dir, str(tmp_path / "adapter"), None).model
    assert isinstance(evaluated, PeftModel)
    # What an evaluation's trainer does with its generation settings: install them on the model it is given.
    evaluated.generation_config = GenerationConfig(max_new_tokens=3, do_sample=False)
    ids = torch.tensor([[0, 3, 5, 7, 9]])
    with torch.no_grad():
        output = evaluated.generate(input_ids=ids, attention_mask=torch.ones_like(ids))
    # Three new tokens, not the base model's default of twenty.
    assert output.shape == (1, 5 + 3)


_CHATML_WITH_DEFAULT_SYSTEM = (
    "{% if messages[0]['role'] != 'system' %}<|im_start|>system\nYou are helpful.<|im_end|>\n{% endif %}"
    "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)
_PLAIN_LINES = "{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
_CLOSED_AT_THE_END = (
    "{% for m in messages %}[{{ m['role'] }}] {{ m['content'] }} {% endfor %}<|end_of_text|>"
    "{% if add_generation_prompt %}[assistant] {% endif %}"
)


@pytest.mark.parametrize(
    "chat_template, expected",
    [
        (None, "<|start_header_id|>assistant<|end_header_id|>\n"),
        (_CHATML_WITH_DEFAULT_SYSTEM, "<|im_start|>assistant\n"),
        (_PLAIN_LINES, "assistant: "),
        (_CLOSED_AT_THE_END, "[assistant] "),
    ],
    ids=["tiny-llama", "chatml-default-system", "plain-lines", "closed-at-the-end"],
)
def test_detect_response_template(tiny_llama_dir, chat_template, expected):
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    if chat_template is not None:
        tokenizer.chat_template = chat_template
    assert detect_response_template(tokenizer) == expected


def test_detect_response_template_of_the_qwen_tokenizer(tiny_qwen_dir):
    assert detect_response_template(load_model(tiny_qwen_dir).tokenizer) == "<|im_start|>assistant\n"


def test_detect_response_template_without_a_chat_template_fails(tiny_llama_dir):
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    tokenizer.chat_template = None
    with pytest.raises(ValueError) as refused:
        tokenizer.apply_chat_template([{"role": "user", "content": "x"}], tokenize=False)
    with pytest.raises(ValueError) as caught:
        detect_response_template(tokenizer)
    # The tokenizer's own refusal, as it raised it: neither wrapped nor replaced.
    assert type(caught.value) is ValueError and caught.value.args == refused.value.args
    assert "chat_template is not set" in str(caught.value)
    assert caught.value.__context__ is None and caught.value.__cause__ is None
    assert caught.traceback[-1].path == refused.traceback[-1].path


@pytest.mark.parametrize(
    "chat_template",
    [
        "{% for message in messages %}[{{ message['role'] }}]\n{% endfor %}",
        "{% for message in messages %}{% if message['role'] == 'user' %}{{ message['content'] }}{% endif %}{% endfor %}",
    ],
    ids=["echoes-nothing", "echoes-only-the-user"],
)
def test_detect_response_template_names_the_tokenizer_when_the_template_hides_the_turns(tiny_llama_dir, chat_template):
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    tokenizer.chat_template = chat_template
    with pytest.raises(ValueError, match="Could not detect the response template of tokenizer") as caught:
        detect_response_template(tokenizer)
    assert repr(tokenizer.name_or_path) in str(caught.value)
