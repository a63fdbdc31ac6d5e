"""The launcher runs a module's body afresh as "__main__" every time, never reusing an imported copy; the
body's error reaches the launcher's caller as an import's does."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

LAUNCH_TWICE = """
    import json, sys, warnings
    warnings.simplefilter("ignore")
    import quelvar_sdk.fast.train.layer_scorer.gradient as imported
    from quelvar_sdk.fast import main as launcher

    launcher.main(["quelvar_sdk.fast.train.layer_scorer.gradient"])
    first = sys.modules["__main__"]
    launcher.main(["quelvar_sdk.fast.train.layer_scorer.gradient"])
    second = sys.modules["__main__"]
    print("REPORT " + json.dumps({
        "imported": [imported.__name__, imported.__spec__.name, hasattr(imported, "DummyModel"),
                     sys.modules["quelvar_sdk.fast.train.layer_scorer.gradient"] is imported],
        "first": [first.__name__, first.__spec__.name, first.logger.name, hasattr(first, "DummyModel"),
                  first is imported],
        "second_is_new": second is not first and second is not imported and hasattr(second, "DummyModel"),
        "classes_apart": first.LayerOutputSensitivity is not imported.LayerOutputSensitivity
                         and second.LayerOutputSensitivity is not first.LayerOutputSensitivity,
    }))
"""


def test_launching_an_imported_module_leaves_the_import_alone_and_runs_a_fresh_body_each_time():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(LAUNCH_TWICE)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    # Both launches ran the demonstration.
    assert result.stdout.count("Layer Sensitivity Scores:") == 2
    report = json.loads(result.stdout.split("REPORT ", 1)[1])
    name = "quelvar_sdk.fast.train.layer_scorer.gradient"
    assert report["imported"] == [name, name, False, True]
    assert report["first"] == ["__main__", "__main__", "__main__", True, False]
    assert report["second_is_new"] is True
    assert report["classes_apart"] is True


# What the importer of a module body sees of its error, as a main program too.
FAILING_LAUNCH = """
    import numpy
    {setup}
    from quelvar_sdk.fast.main import main
    try:
        main([{module!r}])
    except ImportError as error:
        print("REPORT " + json.dumps([str(error), type(error.__cause__).__name__]))
"""


@pytest.mark.parametrize("module, setup, cause", [
    # No paste.txt in the working directory.
    ("quelvar_sdk.fast.deployment.metrics.parser", "", "FileNotFoundError"),
    # The reloaded forest seems to label the rows differently.
    ("quelvar_sdk.fast.algorithms.thornel", "numpy.array_equal = lambda a, b: False", "AssertionError"),
])
def test_a_main_program_that_fails_raises_the_import_error_with_its_own_error_as_the_cause(tmp_path, module, setup,
                                                                                            cause):
    source = "import json\n" + textwrap.dedent(FAILING_LAUNCH).format(setup=setup, module=module)
    # The child runs in an empty directory, so it is given this process's path.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", source], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.split("REPORT ", 1)[1]) == ["initialization failed", cause]
