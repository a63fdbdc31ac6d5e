"""Candidate layer discovery on model-sized module trees.

Runs `get_linear_module_paths` and the same walk written in Python (recursion
through the module global, a fresh pattern set per level, substring exclusion)
on weightless Llama-style trees of growing depth, checks that both give the same
list, and prints medians and the ratio.
"""
import torch
from torch import nn
from transformers import LlamaConfig, LlamaForCausalLM

from _timing import per_call, report
from quelvar_sdk.fast.train import initialize


def get_linear_module_paths(model, base_path="", exclude_patterns=None):
    if type(base_path) is not str:
        raise TypeError(f"Argument 'base_path' has incorrect type (expected str, got {type(base_path).__name__})")
    result = []
    patterns = set(exclude_patterns) if exclude_patterns else set()
    for name, child in model.named_children():
        current_path = f"{base_path}.{name}" if base_path else name
        if any(pattern in current_path for pattern in patterns):
            continue
        if isinstance(child, (nn.Linear, nn.Conv1d)):
            result.append(current_path)
            continue
        result.extend(get_linear_module_paths(child, current_path, patterns))
    return result


def weightless_llama(num_hidden_layers):
    config = LlamaConfig(vocab_size=32000, hidden_size=4096, intermediate_size=11008,
                         num_hidden_layers=num_hidden_layers, num_attention_heads=32, num_key_value_heads=8)
    with torch.device("meta"):
        return LlamaForCausalLM(config)


def time_per_walk(function, model):
    return per_call(lambda: function(model, exclude_patterns=["embed_tokens", "lm_head"]), 20)


def main():
    for layers in (8, 32, 80):
        model = weightless_llama(layers)
        ours_paths = initialize.get_linear_module_paths(model, exclude_patterns=["embed_tokens", "lm_head"])
        peer_paths = get_linear_module_paths(model, exclude_patterns=["embed_tokens", "lm_head"])
        assert ours_paths == peer_paths
        ours = time_per_walk(initialize.get_linear_module_paths, model)
        peer = time_per_walk(get_linear_module_paths, model)
        report(f"{layers:3d} blocks, {len(ours_paths):4d} candidates", ours, peer, "python walk")


if __name__ == "__main__":
    main()
