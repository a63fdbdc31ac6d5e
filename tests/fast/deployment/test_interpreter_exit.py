"""The end of the interpreter while the live handler's threads are busy: each
scenario is a small program, run again and again in fresh interpreters, that
returns from its main program while daemon threads (or the handler's worker)
are inside the handler's native code. Every run must end on its own with exit
status 0 and no fatal error."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

# Every scenario imports the handler with the serving engine's request stand-in
# on the path, and names the handler `handler`.
PRELUDE = """\
import sys
import threading
import time

from quelvar_sdk.testing import add_serving_engine_standin_to_path

add_serving_engine_standin_to_path()
from quelvar_sdk.fast.deployment.ood.interceptor import quelvar_shift_detection_handler as handler


# Calls `work` again and again on `count` daemon threads; returns once every
# thread is in its loop.
def on_daemon_threads(work, count=3):
    def loop(started):
        while True:
            started.set()
            work()

    looping = [threading.Event() for _ in range(count)]
    for started in looping:
        threading.Thread(target=loop, args=(started,), daemon=True).start()
    for started in looping:
        started.wait()

"""

REQUESTS_IN_A_LOOP = PRELUDE + """\
class Request:
    model = "m"

    def __init__(self):
        self.messages = [{"content": "x"}]


on_daemon_threads(lambda: handler.handle_chat_completion_request(Request()))
"""

STORES_IN_A_LOOP = PRELUDE + """\
import itertools

indices = itertools.count()
on_daemon_threads(lambda: handler.add_embedding("m", "text", [float(next(indices))]))
"""

CONFIGURATION_IN_A_LOOP = PRELUDE + """\
on_daemon_threads(lambda: handler.init_models({"served": sys.argv[1]}))
"""

ENCODE_IN_PROGRESS = PRELUDE + """\
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

handler.init_models({"served": sys.argv[1]})
messages = [{"role": "user", "content": f"question {index} " * 40} for index in range(16)]
handler.handle_chat_completion_request(ChatCompletionRequest(model="served", messages=messages))
"""

# The worker waits to store a vector while another thread holds the store's
# lock and never lets it go.
LOCK_HELD_FOR_GOOD = PRELUDE + """\
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

handler.init_models({"served": sys.argv[1]})
held = threading.Event()


def hold():
    handler.embedding_lock.acquire()
    held.set()
    time.sleep(3600)


threading.Thread(target=hold, daemon=True).start()
held.wait()
handler.handle_chat_completion_request(ChatCompletionRequest(model="served", messages=[{"content": "x"}]))
print("leaving with the lock held", flush=True)
"""

# The worker's message never ends: its store (replaced) sleeps for good.
STORE_NEVER_ENDS = PRELUDE + """\
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

handler.init_models({"served": sys.argv[1]})
storing = threading.Event()


def store_for_good(*arguments):
    storing.set()
    time.sleep(3600)


handler.add_embedding = store_for_good
handler.handle_chat_completion_request(ChatCompletionRequest(model="served", messages=[{"content": "x"}]))
storing.wait()
print("leaving while the worker stores", flush=True)
"""

RUNS = 20
AT_ONCE = 4
# Far beyond what a run takes on a busy machine (mostly imports); a run that
# reaches it hangs.
RUN_TIMEOUT = 300


def run(script, *arguments):
    return subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, env=dict(os.environ))


def failed(result):
    return result.returncode != 0 or "Fatal" in result.stderr or "terminate" in result.stderr


@pytest.mark.parametrize("script, needs_recipe", [
    (REQUESTS_IN_A_LOOP, False),
    (STORES_IN_A_LOOP, False),
    (CONFIGURATION_IN_A_LOOP, True),
    (ENCODE_IN_PROGRESS, True),
], ids=["requests", "stores", "configuration", "encode"])
def test_every_run_ends_cleanly(script, needs_recipe, reference_recipe):
    arguments = [str(reference_recipe[0])] if needs_recipe else []
    with ThreadPoolExecutor(AT_ONCE) as pool:
        results = list(pool.map(lambda _: run(script, *arguments), range(RUNS)))
    failures = [(result.returncode, result.stderr[-3000:]) for result in results if failed(result)]
    assert failures == []


@pytest.mark.parametrize("script, last_line", [
    (LOCK_HELD_FOR_GOOD, "leaving with the lock held"),
    (STORE_NEVER_ENDS, "leaving while the worker stores"),
], ids=["lock held for good", "store never ends"])
def test_a_worker_that_cannot_finish_does_not_hold_up_the_end(script, last_line, reference_recipe):
    result = run(script, str(reference_recipe[0]))
    assert (result.returncode, failed(result)) == (0, False), result.stderr[-3000:]
    assert result.stdout.splitlines()[-1] == last_line
