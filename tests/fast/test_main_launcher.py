"""The launcher runs a module's body afresh as "__main__" every time, never reusing an imported copy."""
import json
import subprocess
import sys
import textwrap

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
