"""One evaluation process, started by the tests: `python eval_child.py <case> <paths as JSON>`.

It writes one line "RESULT <JSON>" with what the case observed. The cases:

- "evaluate": one process of a distributed evaluation (the launcher's RANK,
  LOCAL_RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT are in the environment);
  it records the trainer's metrics before and after the progress callback
  averages them.
- "failures": a group of one process, set up here, and evaluations that fail
  inside it: the group must be gone after an ordinary error and stay after an
  interrupt.
"""
import json
import socket
import sys

import torch.distributed as dist

from quelvar_sdk.dto.evaluation import EvalArgs
from quelvar_sdk.fast.eval import run


def evaluate(paths):
    seen = {}

    class RecordingCallback(run.DistributedEvaluationProgressCallback):
        def on_evaluate(self, args, state, control, metrics=None, **kwargs):
            seen["before"] = dict(metrics)
            super().on_evaluate(args, state, control, metrics=metrics, **kwargs)
            seen["after"] = dict(metrics)

    run.DistributedEvaluationProgressCallback = RecordingCallback
    eval_args = EvalArgs(batch_size=1, dtype="fp32", quantization_bits=None, max_new_tokens=3)
    records, stat = run.run_eval(paths["run"], eval_args, paths["dataset"], {"path": paths["model"]},
                                 {"path": paths["adapter"]}, paths["recipe"], None, None)
    return {"records": records, "stat": stat, "group_after_run": dist.is_initialized(), **seen}


def one_process_group():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=0, world_size=1)


class FailingEnergyMeter:
    """Stands for the energy meter: its window fails to close (or is interrupted on opening)."""

    def __init__(self, gpu_indices, failure):
        self.failure = failure

    def begin_window(self, name):
        if isinstance(self.failure, KeyboardInterrupt):
            raise self.failure

    def end_window(self, name):
        raise self.failure


def failures(paths):
    eval_args = EvalArgs(batch_size=2, dtype="fp32", quantization_bits=None, max_new_tokens=2, max_samples=2)
    arguments = [paths["run"], eval_args, paths["dataset"], {"path": paths["model"]}, {"path": paths["adapter"]},
                 paths["recipe"], None, None]
    observed = {}
    cases = {
        "missing path": ({"path": paths["model"]}, {}, None),
        "meter fails": ({"path": paths["model"]}, {"path": paths["adapter"]}, RuntimeError("meter unreadable")),
        "interrupt": ({"path": paths["model"]}, {"path": paths["adapter"]}, KeyboardInterrupt("stop")),
    }
    for name, (model, adapter, meter_failure) in cases.items():
        one_process_group()
        if meter_failure is not None:
            run.ZeusMonitor = lambda gpu_indices, failure=meter_failure: FailingEnergyMeter(gpu_indices, failure)
        arguments[3], arguments[4] = model, adapter
        print(f"== {name}", flush=True)
        try:
            run.run_eval(*arguments)
            raised = None
        except BaseException as error:  # the interrupt is part of what is observed
            raised = [type(error).__name__, str(error)]
        sys.stdout.flush()
        observed[name] = {"raised": raised, "group_after_run": dist.is_initialized()}
        if dist.is_initialized():
            dist.destroy_process_group()
    return observed


if __name__ == "__main__":
    case, paths = sys.argv[1], json.loads(sys.argv[2])
    result = {"evaluate": evaluate, "failures": failures}[case](paths)
    print("RESULT " + json.dumps(result), flush=True)
