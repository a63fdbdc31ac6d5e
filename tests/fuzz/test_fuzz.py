"""The standing fuzz test: no call of any module kills the interpreter, hangs, or raises SystemError.

Every public callable of every module found by walking quelvar_sdk.fast is called in
child processes with hostile values, wrong arities and keywords, and replaced
attributes (see fuzz_driver.py). `make fuzz SEED=... BUDGET=...` runs a longer session.
"""
import os

import fuzz_driver

SEED = 20261217
# Seconds for the whole campaign: two workers at once, each starting in some seconds.
BUDGET = float(os.environ.get("QUELVAR_FUZZ_BUDGET", "100"))


def test_no_call_kills_hangs_or_raises_system_error(capsys):
    summary = fuzz_driver.run_campaign(SEED, BUDGET)
    report = fuzz_driver.format_summary(summary)
    with capsys.disabled():
        print("\n" + report)

    # The walk sees every package, the training sub-packages included, and imports each module.
    assert {"quelvar_sdk.fast.inspect", "quelvar_sdk.fast.train.dataset", "quelvar_sdk.fast.train.layer_scorer.gradient",
            "quelvar_sdk.fast.train.rank.keelspan", "quelvar_sdk.fast.algorithms.thornel"} <= set(summary["modules"])
    assert summary["failed_imports"] == {}, report
    # Every target was reached at least once within the budget.
    assert set(summary["target_names"]) <= summary["called"], sorted(set(summary["target_names"]) - summary["called"])
    assert not summary["findings"], report


def test_the_driver_sees_crashes_system_errors_and_hangs_and_the_sandbox_refuses_side_effects():
    # Probe calls: a segmentation fault, a SystemError behind another error, a sleep
    # past the timeout, a plain call, a signal and a thread start.
    summary = fuzz_driver.run_campaign(0, 120, max_calls=6, lanes=1, call_timeout=3, probe=True)

    assert [(finding["kind"], finding["index"]) for finding in summary["findings"]] == [
        ("killed by signal 11", 0), ("SystemError", 1), ("hang", 2)]
    assert "_probe_crash" in summary["findings"][0]["output"]
    assert summary["outcomes"] == {"ValueError": 1, "ok": 1, "SandboxRefusal": 2}
    assert summary["workers"] == 3


def test_lines_written_together_are_read_without_waiting_for_more():
    read_end, write_end = os.pipe()
    reader = fuzz_driver._LineReader(read_end)
    try:
        # A quick call's messages arrive in one write; none may wait on the pipe.
        os.write(write_end, b'{"event": "begin"}\n{"event": "end"}\n{"event": "beg')
        assert reader.readline(0.05) == '{"event": "begin"}\n'
        assert reader.readline(0.05) == '{"event": "end"}\n'
        assert reader.readline(0.05) is fuzz_driver._LineReader.TIMED_OUT
        os.write(write_end, b'in"}\n{"cut sh')
        assert reader.readline(0.05) == '{"event": "begin"}\n'
        os.close(write_end)
        write_end = None
        # A line cut short by the worker's death is dropped at the end of the pipe.
        assert reader.readline(0.05) == ""
    finally:
        reader.close()
        if write_end is not None:
            os.close(write_end)
