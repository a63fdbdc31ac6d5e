"""One process of a two-process gloo run for the checkpoint callback's tests.

Started by the tests as `python distributed_worker.py <mode> <json settings>`,
with RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR and MASTER_PORT in the
environment; prints one JSON line with what the process saw.

- "decision": three step ends of a callback whose last save lies ten minutes
  back; every process reports the evaluation requests it got.
- "trainer": a real CPU trainer over the tiny adapter that asks for an
  evaluation at every step; the world process zero publishes to the hub.
"""
import json
import os
import sys
import types
from datetime import datetime, timedelta, timezone


def decision(settings):
    import torch.distributed as dist
    from transformers import TrainerControl, TrainerState

    from quelvar_sdk.fast.train.callbacks import upload
    from quelvar_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

    # The callback reads the time through its module's `datetime`: a clock
    # that stands still makes the interval decisions exact.
    now = datetime(2024, 5, 1, 12, 0, tzinfo=timezone.utc)
    upload.datetime = types.SimpleNamespace(now=lambda zone: now.astimezone(zone))
    dist.init_process_group("gloo")
    rank = dist.get_rank()
    callback = CheckpointAndUploadCallback(None, None, "recipe", 1, "model", 1, None, upload_interval_minutes=5)
    callback.last_save = ten_minutes_ago = now - timedelta(minutes=10)
    state = TrainerState(global_step=1, is_world_process_zero=rank == 0)
    requested = []
    for _ in range(3):
        control = TrainerControl()
        assert callback.on_step_end(None, state, control) is None
        requested.append(control.should_evaluate)
    moved = callback.last_save == now
    assert moved or callback.last_save == ten_minutes_ago
    dist.destroy_process_group()
    return {"rank": rank, "requested": requested, "last_save_moved": moved}


def trainer(settings):
    from transformers import Trainer, TrainingArguments

    from quelvar_sdk.dto.adapter import AdapterMeta
    from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quelvar_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from quelvar_sdk.fast.train.dataset import load_dataset
    from quelvar_sdk.hub import HubClient
    from quelvar_sdk.utils.model import load_model_for_training

    rank = int(os.environ["RANK"])
    loaded = load_model_for_training(settings["model_path"], settings["adapter_path"])
    train, test, collator = load_dataset(settings["dataset"], loaded.tokenizer, settings["recipe"],
                                         processor=loaded.processor)
    client = HubClient(settings["hub_url"], tenant_id=1, project_id=1)
    adapter = AdapterMeta.model_validate(settings["adapter"])
    stats = StatisticsCollectionCallback(loaded.model)
    upload = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats,
                                         output_dir=os.path.join(settings["output_dir"], f"checkpoint-{rank}"),
                                         upload_interval_minutes=0)
    arguments = TrainingArguments(output_dir=os.path.join(settings["output_dir"], f"trainer-{rank}"), max_steps=2,
                                  per_device_train_batch_size=2, per_device_eval_batch_size=2, eval_strategy="no",
                                  logging_steps=1, save_strategy="no", report_to="none", remove_unused_columns=False,
                                  use_cpu=True, ddp_backend="gloo", disable_tqdm=True)
    run = Trainer(model=loaded.model, args=arguments, train_dataset=train, eval_dataset=test, data_collator=collator,
                  callbacks=[stats, upload])
    run.train()
    evaluations = [entry["step"] for entry in run.state.log_history if "eval_loss" in entry]
    return {"rank": rank, "evaluations": evaluations, "checkpoint_written":
            os.path.exists(os.path.join(settings["output_dir"], f"checkpoint-{rank}", "meta.json"))}


if __name__ == "__main__":
    mode, settings = sys.argv[1], json.loads(sys.argv[2])
    result = {"decision": decision, "trainer": trainer}[mode](settings)
    print(json.dumps(result), flush=True)
