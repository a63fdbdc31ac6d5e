"""The kit's records and small utilities that the native modules import."""
import importlib
import importlib.util
import json
import subprocess
import sys

import pytest

IMPORTED_NAMES = {
    "quelvar_sdk.dto.preprocessor": ["Package"],
    "quelvar_sdk.dto.model": ["ModelChatInput", "Role", "Role2Int"],
    "quelvar_sdk.dto.adapter": ["AdapterArgs", "TrainArgs", "InitArgs", "AdapterMeta", "AdapterRevision"],
    "quelvar_sdk.dto.resource": ["QuelvarMetaState", "QuelvarRevisionState", "QuelvarResourceRef"],
    "quelvar_sdk.dto.evaluation": ["EvalArgs"],
    "quelvar_sdk.dto.deployment": ["Deployment", "DeploymentInit", "DeploymentArgs", "DeploymentCombinedUpdate",
                                   "DeploymentAnalyticsUpdate", "DeploymentMetricsUpdate"],
    "quelvar_sdk.exceptions.api": ["NotFoundException"],
    "quelvar_sdk.utils.files": ["create_run_dir"],
    "quelvar_sdk.utils.trainlogs": ["log_gpu_utilization"],
}


@pytest.mark.parametrize("module, names", IMPORTED_NAMES.items())
def test_every_imported_name_exists(module, names):
    loaded = importlib.import_module(module)
    missing = [name for name in names if not hasattr(loaded, name)]
    assert missing == []


def test_role_codes_are_fixed():
    from quelvar_sdk.dto.model import Role, Role2Int

    assert [(member.name, member.value) for member in Role2Int] == [("SYSTEM", 0), ("USER", 1), ("ASSISTANT", 2)]
    assert [member.value for member in Role] == ["system", "user", "assistant"]
    import numpy as np

    roles = np.array([Role2Int.USER, Role2Int.ASSISTANT])
    assert (roles == Role2Int.ASSISTANT).tolist() == [False, True]


def test_records_build_assign_and_serialise():
    from quelvar_sdk.dto.adapter import AdapterArgs, AdapterRevision, TrainArgs
    from quelvar_sdk.dto.model import ModelChatInput, Role
    from quelvar_sdk.dto.preprocessor import Package
    from quelvar_sdk.dto.resource import QuelvarResourceRef, QuelvarRevisionState

    package = Package(name="numpy", version="2.3.5", dependencies=["python"])
    assert package.dependencies == ["python"]

    args = AdapterArgs(rank="auto", layer_selection_percentage=0.25)
    args.target_modules = ["model.layers.0.self_attn.q_proj"]
    args.rank, args.alpha = 8, 16
    dumped = json.loads(args.model_dump_json(indent=4))
    assert dumped["rank"] == 8 and dumped["alpha"] == 16 and dumped["target_modules"] == args.target_modules
    assert json.loads(TrainArgs(quantization_bits=None).model_dump_json(indent=4))["quantization_bits"] is None

    sample = ModelChatInput(messages=[{"role": "user", "content": "hi"}], images=[])
    assert sample.messages[0].role is Role.USER

    revision = AdapterRevision(id="r1")
    revision.state = QuelvarRevisionState.READY
    revision.dependencies = [QuelvarResourceRef(id="x", revision="1", type="recipe")]
    assert revision.dependencies[0].type == "recipe"
    with pytest.raises(ValueError):
        QuelvarResourceRef(id="x", revision="1", type="dataset")


def test_resource_reference_without_identifier():
    from quelvar_sdk.dto.adapter import AdapterRevision
    from quelvar_sdk.dto.resource import QuelvarResourceRef

    reference = QuelvarResourceRef(id=None, type="model")
    assert reference.model_dump(mode="json") == {"id": None, "revision": None, "type": "model"}
    revision = AdapterRevision.model_validate({"id": 3, "dependencies": [reference.model_dump(mode="json")]})
    assert revision.dependencies == [reference]
    with pytest.raises(ValueError):
        QuelvarResourceRef(type="recipe")  # the identifier is still named, if only as None


def test_run_dir_and_gpu_records(tmp_path):
    from quelvar_sdk.utils.files import create_run_dir
    from quelvar_sdk.utils.trainlogs import log_gpu_utilization

    run_dir = create_run_dir(str(tmp_path), "run-1")
    assert (tmp_path / "run-1" / "output" / "_quelvar" / "scores").is_dir()
    assert (tmp_path / "run-1" / "init").is_dir() and run_dir == str(tmp_path / "run-1")

    import torch

    records = log_gpu_utilization(5)
    if torch.cuda.is_available():
        assert all(record["step"] == 5 for record in records.values())
    else:
        assert records == {}


def test_launcher_refuses_modules_without_main_behaviour():
    result = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main", "json"], capture_output=True, text=True)
    assert result.returncode == 2 and "cannot run as the main program" in result.stderr
    result = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main"], capture_output=True, text=True)
    assert result.returncode == 2 and result.stderr.startswith("usage:")


# The probe is built only with -DQUELVAR_BUILD_TESTING=ON: an installed wheel has none.
@pytest.mark.skipif(importlib.util.find_spec("quelvar_sdk.fast._binding_probe") is None,
                    reason="the test-only probe module is not built (QUELVAR_BUILD_TESTING=OFF)")
def test_launcher_runs_a_module_body_as_main():
    code = (
        "import sys\n"
        "from quelvar_sdk.fast.main import main as launch\n"
        "launch(['quelvar_sdk.fast._binding_probe', 'a', 'b'])\n"
        "main = sys.modules['__main__']\n"
        "print(main.__name__, main.concatenate.__module__, 'quelvar_sdk.fast._binding_probe' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["probe ran as __main__ with 2 arguments", "__main__ __main__ False"]
    plain = subprocess.run([sys.executable, "-c", "import quelvar_sdk.fast._binding_probe"], capture_output=True, text=True)
    assert plain.returncode == 0 and plain.stdout == ""
