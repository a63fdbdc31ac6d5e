"""Clocks a test sets for a module that reads the time through a module global
(`datetime` or `time`): a module body looks its globals up at call time, so a
test that replaces the global decides what the module's clock says, and no
decision follows the machine's speed or load."""


def stopped_datetime(instant):
    """A stand-in for the `datetime` class of a module that calls
    `datetime.now()` or `datetime.now(zone)`: it is always `instant`."""

    class StoppedDatetime:
        @staticmethod
        def now(zone=None):
            return instant if zone is None else instant.astimezone(zone)

    return StoppedDatetime


class ManualTime:
    """A stand-in for the `time` module: `time()` stands still but for the
    sleeps, which are recorded and pass at once. `on_sleep`, when set, runs
    inside each sleep before it passes: a test waits there for the sign of
    what the second stands for (a child that has ended, say)."""

    def __init__(self, now=1000.0):
        self.now = now
        self.sleeps = []
        self.on_sleep = None

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep()
        self.now += seconds
