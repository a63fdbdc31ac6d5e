"""What the tests of the two progress displays (quelvar_sdk.fast.progress and
quelvar_sdk.fast.solwick) share: a console that records what rich draws, and a
tqdm clock that stands still."""
import io

import tqdm.std
from rich.console import Console


def recording_console():
    """A terminal console that records what it draws (and writes it nowhere else)."""
    return Console(file=io.StringIO(), record=True, force_terminal=True, width=60, color_system="standard")


def freeze_tqdm_clock(monkeypatch):
    """A clock that stands still stands for the wall clock, so elapsed time and
    rate read the same on every run; no monitor thread either."""
    monkeypatch.setattr(tqdm.std, "time", lambda: 1000.0)
    monkeypatch.setattr(tqdm.std.tqdm, "monitor_interval", 0)
