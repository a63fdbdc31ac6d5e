"""What the tests of the two progress displays (quelvar_sdk.fast.progress and
quelvar_sdk.fast.solwick) share beside the fixtures of tests/conftest.py: a tqdm
clock that stands still."""
import tqdm.std


def freeze_tqdm_clock(monkeypatch):
    """A clock that stands still stands for the wall clock, so elapsed time and
    rate read the same on every run; no monitor thread either."""
    monkeypatch.setattr(tqdm.std, "time", lambda: 1000.0)
    monkeypatch.setattr(tqdm.std.tqdm, "monitor_interval", 0)
