"""Cost of one trainer log event in the statistics callback.

Runs `StatisticsCollectionCallback.on_log` (record, admission rule, buffer, GPU
sampling every 50 steps, loss field) over a run of log events, beside the same
event written in Python over the same log buffer and progress display. The GPU
query is a function standing for the measurement (no GPU here), the same for
both. Prints medians and the ratio ours / peer.
"""
import io
import math
from datetime import datetime, timezone

from rich.console import Console
from transformers import TrainerControl, TrainerState, TrainingArguments

from _timing import median_time
from quelvar_sdk.fast.progress import ProgressWrapper
from quelvar_sdk.fast.train.callbacks import statistic
from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quelvar_sdk.fast.train.sorvane import AdaptiveLogBuffer

EVENTS = 20_000


def gpu_stand_in(step):
    """Stands for the GPU measurement: one device, one record."""
    return {0: {"step": step, "memory_used_mb": 1.0}}


class PythonStatistics:
    """The log event of the statistics callback, transcribed to Python."""

    def __init__(self, progress):
        from collections import defaultdict
        from functools import partial

        self.train_logs = AdaptiveLogBuffer(max_size=4000)
        self.gpu_logs = defaultdict(partial(AdaptiveLogBuffer, max_size=2000))
        self.log_gpu_every = 50
        self.progress = progress
        self.train_task = progress.add_task("[green]Training", total=EVENTS)

    def _should_skip_log_entry(self, log_entry):
        return any(key != "step" and isinstance(value, float) and math.isnan(value) for key, value in log_entry.items())

    def _should_log_entry_in_buffer(self, log_entry, buffer):
        if self._should_skip_log_entry(log_entry):
            return False
        records = buffer.to_list()
        return not records or log_entry.get("step", 0) > records[-1].get("step", 0)

    def on_log(self, args, state, control, logs=None, **kwargs):
        if not state.is_world_process_zero or not logs:
            return
        loss = logs.get("loss")
        record = {"step": state.global_step, "loss": loss, "epoch": logs.get("epoch"),
                  "learning_rate": logs.get("learning_rate"), "flos": state.total_flos,
                  "timestamp": datetime.now(timezone.utc).timestamp()}
        if self._should_log_entry_in_buffer(record, self.train_logs):
            self.train_logs.add(record)
        if state.global_step % self.log_gpu_every == 0:
            for index, gpu_record in gpu_stand_in(state.global_step).items():
                buffer = self.gpu_logs[index]
                if self._should_log_entry_in_buffer(gpu_record, buffer):
                    buffer.add(gpu_record)
        if loss is not None and not (isinstance(loss, float) and math.isnan(loss)):
            self.progress.update(self.train_task, current_loss=f"{loss:.4f}")


def run_events(callback, args, states, control, logs):
    for state, entry in zip(states, logs):
        callback.on_log(args, state, control, logs=entry)


def main():
    statistic.log_gpu_utilization = gpu_stand_in
    args = TrainingArguments(output_dir="bench-callbacks", report_to="none", use_cpu=True)
    states = [TrainerState(global_step=step, total_flos=float(step)) for step in range(1, EVENTS + 1)]
    logs = [{"loss": 1.0 / step, "epoch": step / EVENTS, "learning_rate": 1e-4} for step in range(1, EVENTS + 1)]
    control = TrainerControl()

    def ours():
        ProgressWrapper._instance = None
        callback = StatisticsCollectionCallback(None, console=Console(file=io.StringIO()))
        # Not started, as the peer's: the display's drawing is the same for both and stays out.
        callback.train_task = callback.progress.add_task("[green]Training", total=EVENTS)
        run_events(callback, args, states, control, logs)

    def peer():
        ProgressWrapper._instance = None
        run_events(PythonStatistics(ProgressWrapper(console=Console(file=io.StringIO()))), args, states, control, logs)

    ours_time, peer_time = median_time(ours), median_time(peer)
    print(f"{EVENTS} log events: ours {ours_time / EVENTS * 1e6:6.2f} us/event, "
          f"python {peer_time / EVENTS * 1e6:6.2f} us/event, ratio {ours_time / peer_time:.2f}")


if __name__ == "__main__":
    main()
