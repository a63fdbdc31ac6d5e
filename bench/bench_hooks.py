"""Time per batch that the analysers' hooks add to a forward and backward pass.

A tiny Llama model with 32 hooked linear layers (the four attention projections
of eight decoder layers) runs forward and backward on one 64-token batch. Each
case times the pass without hooks, with our hooks (the gradient scorer's full
backward hooks, the rank estimator's forward hooks) and with the same hooks
written in plain Python, taking turns batch by batch; the overhead of a variant
is its median time per batch minus the median without hooks. A hook that does
nothing shows what the tensor library's own hook machinery costs both sides.

    python bench/bench_hooks.py
"""
import statistics
import tempfile
import time

import torch

from _timing import report
from quelvar_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from quelvar_sdk.fast.train.rank import keelspan
from quelvar_sdk.testing import build_tiny_llama

BATCHES = 120
SEQUENCE_LENGTH = 64
# Far above what the bench feeds, so every call merges its rows on both sides.
UNBOUNDED = 10**12


class PythonGradientHooks:
    """The gradient scorer's hooks in plain Python."""

    def __init__(self, model, layers, accum_dtype=torch.float32):
        self.model, self.layers, self.accum_dtype = model, layers, accum_dtype
        self.gradient_stats, self.hooks = {}, []

    def register_hooks(self):
        modules = dict(self.model.named_modules())
        for name in self.layers:
            self.hooks.append(modules[name].register_full_backward_hook(self._make_hook(name)))

    def _make_hook(self, layer_name):
        def output_hook(module, grad_input, grad_output):
            with torch.no_grad():
                for grad in grad_output:
                    if grad is None:
                        continue
                    grad_flat = grad.detach().to(self.accum_dtype).view(-1)
                    grad_sq = grad_flat.pow(2).sum().cpu()
                    numel = grad_flat.numel()
                    if layer_name not in self.gradient_stats:
                        self.gradient_stats[layer_name] = {
                            "sum_sq_grad": torch.tensor(0.0, dtype=self.accum_dtype), "count": 0}
                    stats = self.gradient_stats[layer_name]
                    stats["sum_sq_grad"] += grad_sq.to(self.accum_dtype)
                    stats["count"] += numel

        return output_hook

    def remove_hooks(self):
        for handle in self.hooks:
            handle.remove()
        self.hooks.clear()


def python_update_stats_diag(count, mean, M2_diag, x):
    n = x.size(0)
    batch_mean = x.mean(dim=0)
    batch_M2 = ((x - batch_mean) ** 2).sum(dim=0)
    new_count = count + n
    if count == 0:
        return new_count, batch_mean, batch_M2
    delta = batch_mean - mean
    new_mean = (mean * count + batch_mean * n) / new_count
    factor = count * n / new_count
    return new_count, new_mean, (M2_diag + batch_M2) + delta**2 * factor


class PythonRankHooks:
    """The rank estimator's capture hooks in plain Python."""

    def __init__(self, model, layers, max_activations=UNBOUNDED, accum_dtype=torch.float32):
        self.model, self.layers = model, layers
        self.max_activations, self.accum_dtype = max_activations, accum_dtype
        self.online_stats, self.hooks = {}, []

    def _update_online_stats(self, layer_name, x):
        if x.size(0) == 0:
            return
        x = x.to(self.accum_dtype)
        if layer_name not in self.online_stats:
            d = x.size(1)
            self.online_stats[layer_name] = {"count": 0, "mean": x.new_zeros(d).to(self.accum_dtype),
                                             "M2_diag": x.new_zeros(d).to(self.accum_dtype)}
        stats = self.online_stats[layer_name]
        stats["count"], stats["mean"], stats["M2_diag"] = python_update_stats_diag(
            stats["count"], stats["mean"], stats["M2_diag"], x)

    def register_hooks(self):
        modules = dict(self.model.named_modules())
        for name in self.layers:
            self.hooks.append(modules[name].register_forward_hook(self._make_hook(name)))

    def _make_hook(self, layer_name):
        def hook_fn(module, _input, output):
            output_tensor = output[0] if isinstance(output, tuple) else output
            with torch.no_grad():
                if output_tensor.dim() > 2:
                    output_tensor = output_tensor.view(-1, output_tensor.size(-1))
                output_tensor = output_tensor.detach().float()
                if layer_name not in self.online_stats:
                    d = output_tensor.size(1)
                    self.online_stats[layer_name] = {"count": 0, "mean": output_tensor.new_zeros(d).to(self.accum_dtype),
                                                     "M2_diag": output_tensor.new_zeros(d).to(self.accum_dtype)}
                stats = self.online_stats[layer_name]
                if stats["count"] >= self.max_activations:
                    return
                available = self.max_activations - stats["count"]
                if output_tensor.size(0) > available:
                    indices = torch.randperm(output_tensor.size(0))[:available]
                    output_tensor = output_tensor[indices]
                self._update_online_stats(layer_name, output_tensor)

        return hook_fn

    def remove_hooks(self):
        for handle in self.hooks:
            handle.remove()
        self.hooks.clear()


class NoopHooks:
    """Hooks that do nothing: the hook machinery alone."""

    def __init__(self, model, layers, backward):
        self.model, self.layers, self.backward, self.hooks = model, layers, backward, []

    def register_hooks(self):
        modules = dict(self.model.named_modules())
        for name in self.layers:
            module = modules[name]
            if self.backward:
                self.hooks.append(module.register_full_backward_hook(lambda m, gi, go: None))
            else:
                self.hooks.append(module.register_forward_hook(lambda m, i, o: None))

    def remove_hooks(self):
        for handle in self.hooks:
            handle.remove()
        self.hooks.clear()


def time_one_batch(model, batch, analyser):
    if analyser is not None:
        analyser.register_hooks()
    try:
        start = time.perf_counter()
        model(**batch).loss.backward()
        return time.perf_counter() - start
    finally:
        if analyser is not None:
            analyser.remove_hooks()


def measure(model, batch, variants):
    """Median time per batch of each variant minus the median without hooks, in
    seconds. The variants take turns batch by batch, in a rotating order,
    so a change in the machine's load falls on all of them alike."""
    for _ in range(5):
        time_one_batch(model, batch, None)
    names = [None, *variants]
    times = {name: [] for name in names}
    for step in range(BATCHES):
        for offset in range(len(names)):
            name = names[(step + offset) % len(names)]
            times[name].append(time_one_batch(model, batch, variants[name]() if name else None))
    baseline = statistics.median(times[None])
    return {name: statistics.median(times[name]) - baseline for name in variants}


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    from transformers import AutoTokenizer, LlamaForCausalLM

    with tempfile.TemporaryDirectory() as directory:
        path = build_tiny_llama(directory, num_hidden_layers=8, hidden_size=64)
        model = LlamaForCausalLM.from_pretrained(path)
        tokenizer = AutoTokenizer.from_pretrained(path)
    model.train()
    ids = torch.randint(3, len(tokenizer), (1, SEQUENCE_LENGTH))
    batch = {"input_ids": ids, "attention_mask": torch.ones_like(ids), "labels": ids.clone()}
    layers = [f"model.layers.{i}.self_attn.{p}_proj" for i in range(8) for p in ("q", "k", "v", "o")]
    sizes = f"{len(layers)} layers, 1x{SEQUENCE_LENGTH} tokens, hidden 64"

    gradient = measure(model, batch, {
        "ours": lambda: LayerOutputSensitivity(model, list(layers)),
        "python": lambda: PythonGradientHooks(model, layers),
        "noop": lambda: NoopHooks(model, layers, backward=True),
    })
    rank = measure(model, batch, {
        "ours": lambda: keelspan.EmpiricalRankEstimator4Bit(model, list(layers), max_activations=UNBOUNDED),
        "python": lambda: PythonRankHooks(model, layers),
        "noop": lambda: NoopHooks(model, layers, backward=False),
    })
    for label, result in (("gradient scorer hooks", gradient), ("rank estimator hooks", rank)):
        ours, theirs, machinery = result["ours"], result["python"], result["noop"]
        report(f"{label}, per batch: {sizes}", ours, theirs, "python", unit="us")
        report(f"{label}, per batch beyond an empty hook ({machinery * 1e6:.0f} us): {sizes}",
               ours - machinery, theirs - machinery, "python", unit="us")


if __name__ == "__main__":
    main()
