"""Live output through a pseudo-terminal: relaying a child's output into a file.

The child writes SIZE bytes without a newline (`head -c SIZE /dev/zero`). Three
relays move them into a file on disk:

- ours: `run_with_live_output` in the foreground, with standard output a file;
- python: the same relay written in Python over `pty` and `os.read`, on a
  reader thread, writing and flushing every chunk (the best plain-Python peer);
- script: `script -q -e -c CMD /dev/null`, the system's own terminal recorder,
  with standard input from /dev/null and standard output the file.

Every run checks that the file holds exactly SIZE bytes. Prints one line per
size and peer: our median throughput, the peer's and the ratio (ours / peer,
above 1 is faster). The goal is at least the Python loop's throughput.

    python bench/bench_pty.py [--sizes 64M,1G] [--runs 5] [--large-runs 3]
"""
import argparse
import os
import pty
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

from _timing import median_time

from quelvar_sdk.fast.processes.tavrick import run_with_live_output

MB = 1024 * 1024


def child(size):
    return ["head", "-c", str(size), "/dev/zero"]


def relay_ours(size, path):
    saved = sys.stdout
    with open(path, "w") as output:
        sys.stdout = output
        try:
            status = run_with_live_output(child(size))
        finally:
            sys.stdout = saved
    assert status == 0


def relay_python(size, path):
    with open(path, "w") as output:
        master_fd, slave_fd = pty.openpty()
        process = subprocess.Popen(child(size), stdout=slave_fd, stderr=slave_fd)
        os.close(slave_fd)

        def reader():
            while True:
                try:
                    chunk = os.read(master_fd, 1048576)
                except OSError:
                    break
                if not chunk:
                    break
                output.buffer.write(chunk)
                output.flush()

        thread = threading.Thread(target=reader)
        thread.start()
        thread.join()
        process.wait()
        os.close(master_fd)
    assert process.returncode == 0


def relay_script(size, path):
    with open(path, "wb") as output, open(os.devnull, "rb") as nothing:
        command = shlex.join(child(size))
        status = subprocess.run(["script", "-q", "-e", "-c", command, "/dev/null"],
                                stdin=nothing, stdout=output).returncode
    assert status == 0


def parse_size(text):
    units = {"K": 1024, "M": MB, "G": 1024 * MB}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="64M,1G")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--large-runs", type=int, default=3, help="runs for sizes of 256M and more")
    options = parser.parse_args()

    relays = {"ours": relay_ours, "python": relay_python}
    if shutil.which("script"):
        relays["script"] = relay_script
    else:
        print("script: not installed, left out")

    with tempfile.TemporaryDirectory(prefix="bench_pty_") as directory:
        path = os.path.join(directory, "relayed")

        def checked(relay, size):
            def run():
                relay(size, path)
                relayed = os.path.getsize(path)
                os.unlink(path)
                assert relayed == size, f"{relay.__name__} relayed {relayed} of {size} bytes"
            return run

        for size in map(parse_size, options.sizes.split(",")):
            runs = options.large_runs if size >= 256 * MB else options.runs
            rates = {name: size / MB / median_time(checked(relay, size), runs) for name, relay in relays.items()}
            for peer in (name for name in relays if name != "ours"):
                print(f"size={size // MB}MB runs={runs} ours={rates['ours']:.0f}MB/s "
                      f"{peer}={rates[peer]:.0f}MB/s ratio={rates['ours'] / rates[peer]:.2f}", flush=True)


if __name__ == "__main__":
    main()
