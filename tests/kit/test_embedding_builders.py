"""The shift-detection builders of quelvar_sdk.testing: the two embedding model
directories and the reference-file writer."""
import json
import os

import numpy as np


def test_text_model_directory_carries_its_onnx_export(text_embedding_model_dir):
    from sentence_transformers import SentenceTransformer

    assert os.path.isfile(os.path.join(text_embedding_model_dir, "onnx", "model.onnx"))
    onnx_model = SentenceTransformer(text_embedding_model_dir, backend="onnx")
    torch_model = SentenceTransformer(text_embedding_model_dir)
    np.testing.assert_allclose(onnx_model.encode("query: hello"), torch_model.encode("query: hello"), atol=1e-5)


def test_tiny_clip_embeds_images_and_texts_into_one_space(tiny_clip_dir):
    from sentence_transformers import SentenceTransformer

    from quelvar_sdk.testing import chat_image

    with open(os.path.join(tiny_clip_dir, "tokenizer_config.json")) as file:
        assert json.load(file)["tokenizer_class"] == "CLIPTokenizer"
    model = SentenceTransformer(tiny_clip_dir)
    image_vector = model.encode(chat_image("red"))
    text_vector = model.encode("query: a red square")
    assert image_vector.shape == text_vector.shape == (16,)
    assert not np.allclose(model.encode(chat_image("blue")), image_vector)


def test_reference_writer_leaves_out_a_modality_without_vectors(tmp_path):
    from quelvar_sdk.testing import write_reference_files

    train = (np.ones((3, 4), np.float32), None, [0, 1, 2], None)
    test = (np.zeros((2, 4), np.float32), None, [1, 1], None)
    recipe = write_reference_files(tmp_path, train, test, "text-model", "image-model", "passage: ")
    distribution = os.path.join(recipe, "data", "distribution")
    with open(os.path.join(distribution, "test_config.json")) as file:
        assert json.load(file) == {
            "embeddings": {"text_model_name": "text-model", "image_model_name": "image-model", "text_prefix": "passage: "}
        }
    with np.load(os.path.join(distribution, "train", "embeddings.npz")) as archive:
        assert sorted(archive.files) == ["text_embeddings", "text_roles"]
        np.testing.assert_array_equal(archive["text_roles"], [0, 1, 2])
        assert archive["text_roles"].dtype == np.int64
    with np.load(os.path.join(distribution, "test", "embeddings.npz")) as archive:
        np.testing.assert_array_equal(archive["text_embeddings"], test[0])
