"""Console lines under outputs that cannot take every character.

A script runs in a fresh interpreter whose standard output is strict UTF-8 or
strict ASCII (as on a terminal whose locale is not UTF-8). It writes one or
more lines that carry outside text, then a rich line and a plain line: a line
the output could not take would raise, and rich keeps a line it failed to
write in its buffer, so the rich line after it would fail as well.
"""
import os
import subprocess
import sys
import textwrap

# A lone surrogate (a file name of non-UTF-8 bytes as Python decodes it) and a
# letter that only an ASCII output refuses.
OUTSIDE_TEXT = "outside\udcff-\u00e9-text"
# What a replacing output shows of it.
WRITTEN_TEXT = {"utf-8:strict": "outside?-\u00e9-text", "ascii:strict": "outside?-?-text"}
STRICT_OUTPUTS = ["utf-8:strict", "ascii:strict"]

AFTER = "\nimport rich\nrich.print('[bold]rich line after[/bold]')\nprint('plain line after')\n"


def run_under(output, script, *, cwd=None, env=None, timeout=300):
    """Runs `script` (with `OUTSIDE_TEXT` defined) under `output`, e.g.
    "ascii:strict", then the two closing lines; returns the finished process
    with its standard output decoded as the output's encoding."""
    body = f"OUTSIDE_TEXT = {OUTSIDE_TEXT!r}\n" + textwrap.dedent(script) + AFTER
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONIOENCODING"] = output
    # A development tree on a relative path must stay the one the child imports
    # when it runs elsewhere.
    if environment.get("PYTHONPATH"):
        environment["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(entry) for entry in environment["PYTHONPATH"].split(os.pathsep) if entry)
    environment.setdefault("COLUMNS", "400")
    result = subprocess.run([sys.executable, "-c", body], cwd=cwd, env=environment, capture_output=True,
                            timeout=timeout)
    result.stdout = result.stdout.decode(output.split(":")[0])
    result.stderr = result.stderr.decode("utf-8", "replace")
    return result


def assert_lines_held(result, *expected):
    """The script ended normally, wrote each expected text and both closing lines."""
    assert result.returncode == 0, result.stderr[-4000:]
    for text in expected:
        assert text in result.stdout, (text, result.stdout[-4000:])
    assert "rich line after" in result.stdout
    assert "plain line after" in result.stdout
