"""The built-in DeepSpeed configuration: keys, their order and value types."""
import importlib
import json

from quelvar_sdk.fast.train import deepspeed

# Every leaf in document order: key path, exact type, value.
EXPECTED_LEAVES = [
    (("bf16", "enabled"), str, "auto"),
    (("fp16", "enabled"), str, "auto"),
    (("fp16", "loss_scale"), int, 0),
    (("fp16", "loss_scale_window"), int, 1000),
    (("fp16", "initial_scale_power"), int, 16),
    (("fp16", "hysteresis"), int, 2),
    (("fp16", "min_loss_scale"), int, 1),
    (("optimizer", "type"), str, "AdamW"),
    (("optimizer", "params", "lr"), str, "auto"),
    (("optimizer", "params", "weight_decay"), str, "auto"),
    (("optimizer", "params", "torch_adam"), bool, True),
    (("optimizer", "params", "adam_w_mode"), bool, True),
    (("scheduler", "type"), str, "WarmupDecayLR"),
    (("scheduler", "params", "warmup_min_lr"), str, "auto"),
    (("scheduler", "params", "warmup_max_lr"), str, "auto"),
    (("scheduler", "params", "warmup_num_steps"), str, "auto"),
    (("scheduler", "params", "total_num_steps"), str, "auto"),
    (("zero_optimization", "stage"), int, 1),
    (("zero_optimization", "allgather_partitions"), bool, True),
    (("zero_optimization", "allgather_bucket_size"), float, 2e8),
    (("zero_optimization", "overlap_comm"), bool, True),
    (("zero_optimization", "reduce_scatter"), bool, False),
    (("zero_optimization", "reduce_bucket_size"), str, "auto"),
    (("zero_optimization", "contiguous_gradients"), bool, True),
    (("gradient_accumulation_steps",), str, "auto"),
    (("gradient_clipping",), str, "auto"),
    (("steps_per_print",), int, 2000),
    (("train_batch_size",), str, "auto"),
    (("train_micro_batch_size_per_gpu",), str, "auto"),
    (("wall_clock_breakdown",), bool, False),
]


def leaves(mapping, path=()):
    for key, value in mapping.items():
        if isinstance(value, dict):
            yield from leaves(value, path + (key,))
        else:
            yield path + (key,), type(value), value


def test_every_key_value_and_type_in_order():
    assert list(leaves(deepspeed.deepspeed1)) == EXPECTED_LEAVES


def test_written_out_in_table_order():
    text = json.dumps(deepspeed.deepspeed1)
    assert text.startswith('{"bf16": {"enabled": "auto"}, "fp16"')
    assert text.endswith('"wall_clock_breakdown": false}')
    assert list(deepspeed.deepspeed1["optimizer"]) == ["type", "params"]
    assert list(deepspeed.deepspeed1["scheduler"]) == ["type", "params"]


def test_bucket_size_is_a_real_number_and_print_interval_an_integer():
    bucket = deepspeed.deepspeed1["zero_optimization"]["allgather_bucket_size"]
    assert type(bucket) is float and bucket == 2 * 10**8
    assert type(deepspeed.deepspeed1["steps_per_print"]) is int


def test_one_object_for_every_user(monkeypatch):
    # Parsed once at import: a setting one user changes is what every other user reads.
    from quelvar_sdk.fast.train.deepspeed import deepspeed1

    monkeypatch.setitem(deepspeed1["zero_optimization"], "stage", 3)
    assert importlib.import_module("quelvar_sdk.fast.train.deepspeed").deepspeed1["zero_optimization"]["stage"] == 3
