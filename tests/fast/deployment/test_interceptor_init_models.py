"""Loading the reference configuration: the files that `compute_embeddings` and
the writer produce, read back by `init_models`, and each step's failure alone."""
import json
import os
import threading

import numpy as np
import pytest

from quelvar_sdk.dto.model import Role2Int


def write_raw_recipe(root, config=None, train=None, test=None):
    """A recipe directory written member by member; None leaves that file out."""
    distribution = os.path.join(root, "data", "distribution")
    os.makedirs(distribution, exist_ok=True)
    if config is not None:
        with open(os.path.join(distribution, "test_config.json"), "w") as file:
            json.dump(config, file)
    for split, members in (("train", train), ("test", test)):
        if members is not None:
            os.makedirs(os.path.join(distribution, split), exist_ok=True)
            np.savez(os.path.join(distribution, split, "embeddings.npz"), **members)
    return str(root)


def vectors(rows=3, width=4):
    return np.arange(rows * width, dtype=np.float32).reshape(rows, width)


def roles(rows=3):
    return np.full(rows, Role2Int.USER.value)


def test_reference_files_round_trip(handler, reference_recipe, text_embedding_model_dir, tiny_clip_dir, capsys):
    recipe, results = reference_recipe
    handler.init_models({"served": recipe, "again": recipe})

    assert handler.vllm_to_embedding_model_map == {
        "served": {"text": text_embedding_model_dir, "image": tiny_clip_dir},
        "again": {"text": text_embedding_model_dir, "image": tiny_clip_dir},
    }
    assert handler.text_prefixes == {"served": "query: ", "again": "query: "}
    # One loaded object per distinct name, shared by both served models.
    assert list(handler.embedding_models) == [text_embedding_model_dir, tiny_clip_dir]
    reference = handler.train_test_embeddings["served"]
    assert list(reference) == ["text", "image"] and list(reference["text"]) == ["train", "train_roles", "test"]
    for modality, index in (("text", 0), ("image", 1)):
        np.testing.assert_array_equal(reference[modality]["train"], results["train"][index])
        np.testing.assert_array_equal(reference[modality]["train_roles"], results["train"][index + 2])
        np.testing.assert_array_equal(reference[modality]["test"], results["test"][index])
    assert reference["text"]["train_roles"].dtype.kind == "i"
    assert handler.embedding_indices == {}
    assert "Error" not in capsys.readouterr().out


def config(**embeddings):
    return {"embeddings": {"text_model_name": "text-model", "image_model_name": "image-model", **embeddings}}


@pytest.mark.parametrize(
    "files, line, has_map, reference",
    [
        (dict(config={"embeddings": {"text_model_name": "text-model"}}, train={}, test={}),
         "Error loading config for m: 'image_model_name'", False, None),
        (dict(config=None, train={}, test={}), "Error loading config for m: [Errno 2] No such file or directory",
         False, None),
        (dict(config=config(), train={}, test=None), "Error loading embeddings for m: [Errno 2] No such file or directory",
         True, None),
        (dict(config=config(), train={"text_embeddings": vectors()}, test={"text_embeddings": vectors()}),
         "Error processing text embeddings for m: 'text_roles is not a file in the archive'", True, {}),
        (dict(config=config(), train={}, test={}), None, True, {}),
    ],
)
def test_a_failing_step_leaves_what_the_steps_before_it_made(handler, tmp_path, capsys, files, line, has_map,
                                                             reference):
    handler.init_models({"m": write_raw_recipe(tmp_path, **files)})
    out = capsys.readouterr()
    errors = [text for text in out.out.splitlines() if text.startswith("Error")]
    if line is None:
        assert errors == []
    else:
        assert len(errors) == 1 and errors[0].startswith(line)
    assert ("m" in handler.vllm_to_embedding_model_map) is has_map
    assert ("m" in handler.text_prefixes) is has_map
    assert handler.train_test_embeddings.get("m") == reference
    assert handler.embedding_models == {}


def test_missing_prefix_gives_the_default_and_a_text_only_archive_loads_no_image_model(
    handler, tmp_path, text_embedding_model_dir
):
    recipe = write_raw_recipe(
        tmp_path,
        config={"embeddings": {"text_model_name": text_embedding_model_dir, "image_model_name": "never-loaded"}},
        train={"text_embeddings": vectors(), "text_roles": roles(), "extra": vectors()},
        test={"text_embeddings": vectors(2)},
    )
    handler.init_models({"m": recipe})
    assert handler.text_prefixes == {"m": "query: "}
    assert list(handler.embedding_models) == [text_embedding_model_dir]
    assert list(handler.train_test_embeddings["m"]) == ["text"]
    assert handler.vllm_to_embedding_model_map["m"]["image"] == "never-loaded"


def test_model_loaded_before_a_later_failure_stays_and_a_failed_load_is_retried(
    handler, tmp_path, capsys, text_embedding_model_dir, tiny_clip_dir
):
    missing_model = str(tmp_path / "no-such-model")
    image_without_roles = write_raw_recipe(
        tmp_path / "a",
        config={"embeddings": {"text_model_name": missing_model, "image_model_name": tiny_clip_dir}},
        train={"text_embeddings": vectors(), "text_roles": roles(), "image_embeddings": vectors()},
        test={"text_embeddings": vectors(), "image_embeddings": vectors()},
    )
    test_without_text = write_raw_recipe(
        tmp_path / "b",
        config={"embeddings": {"text_model_name": missing_model, "image_model_name": tiny_clip_dir}},
        train={"text_embeddings": vectors(), "text_roles": roles()},
        test={},
    )
    handler.init_models({"a": image_without_roles, "b": test_without_text})
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Error")]
    assert [line.split(":")[0] for line in lines] == [
        "Error processing text embeddings for a",
        "Error processing image embeddings for a",
        "Error processing text embeddings for b",
    ]
    assert "image_roles is not a file in the archive" in lines[1]
    assert list(handler.embedding_models) == [tiny_clip_dir]
    assert handler.train_test_embeddings == {"a": {}, "b": {}}


@pytest.mark.parametrize("recipe_paths", [None, ["m"], {"m": None}])
def test_a_top_level_failure_publishes_nothing(handler, reference_recipe, capsys, recipe_paths):
    recipe, _ = reference_recipe
    handler.init_models({"served": recipe})
    before = {name: getattr(handler, name) for name in (
        "embedding_models", "train_test_embeddings", "vllm_to_embedding_model_map", "text_prefixes",
        "embedding_indices")}
    capsys.readouterr()
    handler.init_models(recipe_paths)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("Error")][0].startswith("Error initializing models: ")
    assert all(getattr(handler, name) is value for name, value in before.items())


def test_each_call_reloads_and_restarts_every_ring_at_its_first_slot(handler, reference_recipe, capsys):
    recipe, _ = reference_recipe
    handler.init_models({"served": recipe})
    first_models = handler.embedding_models
    handler.MAX_EMBEDDINGS = 4
    for index in range(6):
        handler.add_embedding("served", "text", [float(index)])
    assert handler.embedding_indices["served"]["text"] == 2
    handler.init_models({"served": recipe})
    assert handler.embedding_models is not first_models
    assert handler.embedding_models.keys() == first_models.keys()
    assert handler.embedding_indices == {}
    capsys.readouterr()
    handler.add_embedding("served", "text", [9.0])
    assert handler.live_embeddings["served"]["text"]["live"] == [[9.0], [5.0], [2.0], [3.0]]
    assert capsys.readouterr().out.startswith("Round-robin replacement for text embedding at index 0 for model served.")


def test_publication_waits_for_the_lock(handler, capsys):
    handler.init_models({})
    published = handler.embedding_indices
    done = threading.Event()
    with handler.embedding_lock:
        worker = threading.Thread(target=lambda: (handler.init_models({}), done.set()))
        worker.start()
        assert not done.wait(0.5)
        assert handler.embedding_indices is published
    worker.join(10)
    assert done.is_set() and handler.embedding_indices is not published
