"""What the tests of the two progress displays (quelvar_sdk.fast.progress and
quelvar_sdk.fast.solwick) share beside the fixtures of tests/conftest.py: a tqdm
clock that stands still, and a script that draws a loss the output cannot take."""
import tqdm.std


def freeze_tqdm_clock(monkeypatch):
    """A clock that stands still stands for the wall clock, so elapsed time and
    rate read the same on every run; no monitor thread either."""
    monkeypatch.setattr(tqdm.std, "time", lambda: 1000.0)
    monkeypatch.setattr(tqdm.std.tqdm, "monitor_interval", 0)


def loss_with_outside_text(module, read_field):
    """A script for `console_support.run_under`: a rich display of `module`
    with a loss column draws a task whose loss is `OUTSIDE_TEXT`, checks that
    the field read back as `read_field` (an expression of `display` and `task`)
    is still that text, stops and says so."""
    return f"""
import rich
from rich.progress import TextColumn
from quelvar_sdk.fast.{module} import CustomLossColumn, ProgressWrapper

display = ProgressWrapper(TextColumn("{{task.description}}"), CustomLossColumn(), console=rich.get_console(),
                          auto_refresh=False)
display.start()
task = display.add_task("train")
display.update(task, current_loss=OUTSIDE_TEXT)
assert {read_field} == OUTSIDE_TEXT
display.stop()
print("display stopped")
"""
