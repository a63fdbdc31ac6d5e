"""Hostile calls into the modules: each raises an ordinary error
(or RecursionError) and the process goes on. Each runs in its own interpreter, so a
crash fails the test instead of pytest."""
import subprocess
import sys
import textwrap

import pytest

import fuzz_driver


def run_snippet(code):
    """Runs `code` in a fresh interpreter; returns its standard output. A crash fails the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code) + "\nprint('STILL ALIVE')"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.rstrip().endswith("STILL ALIVE")
    return result.stdout


def until_merged(target, case):
    """Marks a reproducer whose fix lands with other work: expected to fail until then, and to pass after."""
    cause = fuzz_driver.known_elsewhere(target, case)
    return [pytest.mark.xfail(reason=f"fixed elsewhere: {cause}", strict=True)] if cause else []


def test_import_pruning_survives_a_node_that_empties_the_body():
    out = run_snippet("""
        import ast, gc
        from quelvar_sdk.fast import inspect as qv_inspect

        tree = ast.parse("import os\\nimport sys\\ndef f():\\n    return os.sep\\n")

        class Emptier:
            # Looking at the node's class empties the list being walked.
            def __getattribute__(self, name):
                if name == "__class__":
                    tree.body.clear()
                    gc.collect()
                    [object() for _ in range(1000)]
                return object.__getattribute__(self, name)

        tree.body[1:1] = [Emptier() for _ in range(200)]
        qv_inspect.remove_unused_imports(tree, {"f"})
        # The walk used its own copy of the body: every statement of it is kept, `sys` pruned.
        print(len(tree.body), [type(node).__name__ for node in tree.body[:1]], ast.unparse(tree.body[0]))
    """)
    assert out.splitlines()[0] == "202 ['Import'] import os"


def test_module_walk_ends_in_recursion_error_for_a_module_that_is_its_own_child():
    out = run_snippet("""
        import torch
        from quelvar_sdk.fast.train import initialize

        class OwnChild(torch.nn.Module):
            def named_children(self):
                yield "again", self

        try:
            initialize.get_linear_module_paths(OwnChild())
        except RecursionError:
            print("RecursionError")

        # A deep but finite graph is walked whole.
        model = torch.nn.Linear(2, 2)
        for _ in range(2000):
            model = torch.nn.Sequential(model)
        paths = initialize.get_linear_module_paths(model)
        print(len(paths), paths[0].count("0"))
    """)
    assert out.splitlines()[:2] == ["RecursionError", "1 2000"]


def test_progress_fields_whose_key_empties_them_while_drawn():
    out = run_snippet("""
        import gc
        from quelvar_sdk.fast import progress

        class Emptier:
            # Hashing the key empties the mapping that held the only reference to it.
            def __init__(self, owner):
                self.owner = owner
            def __hash__(self):
                if self.owner is not None:
                    owner, self.owner = self.owner, None
                    owner.clear()
                    gc.collect()
                    [object() for _ in range(1000)]
                return 1
            def __eq__(self, other):
                return self is other

        wrapper = progress.ProgressWrapper()
        wrapper.use_tqdm = False
        task = wrapper.add_task("work", total=10)
        wrapper.display_task_id = wrapper.progress.add_task("", total=100)
        wrapper.live = True
        fields = {}
        fields[Emptier(fields)] = 1
        wrapper.tasks_state[task]["fields"] = fields
        wrapper.update(task, advance=1)  # the drawing error is logged, as every drawing error is
        print(wrapper.tasks_state[task]["completed"])
    """)
    assert out.splitlines()[0] == "1"


SELF_REFERENCE = """
    from quelvar_sdk.fast import {module}
    wrapper = {module}.ProgressWrapper()
    wrapper.use_tqdm = False
    wrapper.live = {live}
    # A new task is drawn at once while a display task exists.
    wrapper.display_task_id, wrapper.active_task_id = "0", None
    wrapper.progress = wrapper
    try:
        wrapper.{call}
    except RecursionError:
        print("RecursionError")
    except Exception as error:
        print(type(error).__name__)
"""


@pytest.mark.parametrize("module", ["progress", "solwick"])
@pytest.mark.parametrize("method, call, live", [
    ("start", "start()", False),
    ("stop", "stop()", True),
    ("add_task", "add_task('work')", True),
])
def test_display_whose_progress_is_itself(request, module, method, call, live):
    for mark in until_merged(f"quelvar_sdk.fast.{module}.ProgressWrapper.{method}", "x self.progress=self"):
        request.applymarker(mark)
    out = run_snippet(SELF_REFERENCE.format(module=module, live=live, call=call))
    # The first display logs a failure to stop or to draw a new task and goes on,
    # as it does for any failure of its display.
    logged = module == "progress" and method in ("stop", "add_task")
    assert out.splitlines()[0] == ("STILL ALIVE" if logged else "RecursionError")


def test_dataset_whose_data_is_itself(request):
    for mark in until_merged("quelvar_sdk.fast.train.dataset.QuelvarDataset.__getitem__", "x self.data=self"):
        request.applymarker(mark)
    out = run_snippet("""
        from quelvar_sdk.fast.train import dataset
        data = dataset.QuelvarDataset.__new__(dataset.QuelvarDataset)
        data.data = data
        data.preprocessor = lambda row: row
        try:
            data[0]
        except RecursionError:
            print("RecursionError")
    """)
    assert out.splitlines()[0] == "RecursionError"
