"""Loading a recipe's preprocessing function and opening a dataset by path in one call."""
import json
import os
import pathlib

import datasets
import pytest

from quelvar_sdk.dto.model import ModelChatInput
from quelvar_sdk.fast.train import brennic
from quelvar_sdk.testing import build_recipe


@pytest.fixture(autouse=True)
def dataset_cache(tmp_path, monkeypatch):
    # The Datasets library caches what it opens; keep that inside the test's folder.
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", str(tmp_path / "cache"))


@pytest.fixture
def json_dataset(tmp_path):
    """A dataset directory of JSON-lines files that the library's general loader opens."""
    folder = tmp_path / "chat_json"
    folder.mkdir()
    rows = {
        "train": [{"system": "", "question": "What colour is the sky?", "answer": "The sky is blue."}] * 3,
        "test": [{"system": "Be brief.", "question": "And grass?", "answer": "Green."}],
    }
    for split, records in rows.items():
        with open(folder / f"{split}.jsonl", "w", encoding="utf-8") as file:
            file.writelines(json.dumps(record) + "\n" for record in records)
    return str(folder)


def write_recipe(folder, source=None, meta=None, meta_text=None):
    """A recipe directory with the given code and meta file; None leaves a file out."""
    preprocessor = folder / "preprocessor"
    preprocessor.mkdir(parents=True)
    if source is not None:
        (preprocessor / "code.py").write_text(source)
    if meta_text is None and meta is not None:
        meta_text = json.dumps(meta)
    if meta_text is not None:
        (preprocessor / "meta.json").write_text(meta_text)
    return str(folder)


def test_loads_the_kit_recipe_and_opens_the_dataset(tmp_path, json_dataset):
    recipe = build_recipe(tmp_path / "recipe")
    preprocess, dataset = brennic.get_data_loaders(json_dataset, recipe)
    assert isinstance(dataset, datasets.DatasetDict)
    assert {split: dataset[split].num_rows for split in dataset} == {"train": 3, "test": 1}
    assert preprocess.__name__ == "to_chat_sample"
    sample = preprocess(dataset["test"][0])
    assert isinstance(sample, ModelChatInput)
    assert [message.content for message in sample.messages] == ["Be brief.", "And grass?", "Green."]


def test_keywords_and_path_objects(tmp_path, json_dataset):
    recipe = write_recipe(tmp_path / "recipe", "import json\n\ndef shout(row):\n    return json.dumps(row['answer'].upper())\n",
                          {"fn_name": "shout"})
    preprocess, dataset = brennic.get_data_loaders(recipe_path=pathlib.Path(recipe), dataset_path=json_dataset)
    assert preprocess({"answer": "green."}) == '"GREEN."'
    assert dataset["train"][0]["answer"] == "The sky is blue."


def test_missing_code_file_is_reported_before_the_meta_file(tmp_path, json_dataset):
    recipe = write_recipe(tmp_path / "recipe")
    with pytest.raises(FileNotFoundError) as caught:
        brennic.get_data_loaders(json_dataset, recipe)
    assert caught.value.filename == os.path.join(recipe, "preprocessor", "code.py")


# Each failure comes before the dataset is opened: the dataset path does not
# exist, and opening it would fail with the library's FileNotFoundError instead.
@pytest.mark.parametrize(
    "meta_text, error, message",
    [
        ("{}", KeyError, "'fn_name'"),
        ('{"fn_name": "other"}', ValueError, "Function 'other' not found in source code."),
        ('{"fn_name": 3}', TypeError, "Argument 'function_name' has incorrect type (expected str, got int)"),
        ('["to_chat_sample"]', TypeError, "list indices must be integers or slices, not str"),
    ],
)
def test_recipe_failures_come_before_the_dataset(tmp_path, meta_text, error, message):
    recipe = write_recipe(tmp_path / "recipe", "def to_chat_sample(row):\n    return row\n", meta_text=meta_text)
    with pytest.raises(error) as caught:
        brennic.get_data_loaders(str(tmp_path / "no_dataset_here"), recipe)
    assert str(caught.value) == message


def test_meta_file_that_is_not_json(tmp_path):
    recipe = write_recipe(tmp_path / "recipe", "def f(row):\n    return row\n", meta_text="fn_name: f")
    with pytest.raises(json.JSONDecodeError):
        brennic.get_data_loaders(str(tmp_path / "missing"), recipe)


def test_failing_recipe_import_stops_before_the_dataset(tmp_path):
    recipe = write_recipe(tmp_path / "recipe", "import module_that_is_not_installed\n\ndef f(row):\n    return row\n",
                          {"fn_name": "f"})
    with pytest.raises(RuntimeError) as caught:
        brennic.get_data_loaders(str(tmp_path / "missing"), recipe)
    assert str(caught.value) == "Error executing function 'f': No module named 'module_that_is_not_installed'"


def test_dataset_failure_comes_after_the_function_is_loaded(tmp_path, monkeypatch):
    # The recipe's import leaves a mark on disk, so the loading is seen to have run.
    marker = tmp_path / "imported.txt"
    (tmp_path / "recipe_side_effect.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    recipe = write_recipe(tmp_path / "recipe", "import recipe_side_effect\n\ndef f(row):\n    return row\n",
                          {"fn_name": "f"})
    with pytest.raises(FileNotFoundError, match="Couldn't find any data file"):
        brennic.get_data_loaders(str(tmp_path / "no_dataset_here"), recipe)
    assert marker.exists()


def test_recipe_path_that_is_not_a_path(json_dataset):
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        brennic.get_data_loaders(json_dataset, 5)


def test_signature_and_bound_names():
    import inspect

    from quelvar_sdk.fast import inspect as source_inspection

    assert str(inspect.signature(brennic.get_data_loaders)) == "(dataset_path, recipe_path)"
    assert brennic.load_code_from_string is source_inspection.load_code_from_string
    assert brennic.load_dataset is datasets.load_dataset
