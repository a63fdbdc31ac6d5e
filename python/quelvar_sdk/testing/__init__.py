"""Small local models, tokenizers, datasets and recipes for the tests, the demo and the benchmarks.

Everything here is built on the CPU in seconds from fixed seeds and fixed text,
with no network: the models are ordinary model directories that the kit's
loaders open like any other.
"""
from quelvar_sdk.testing.data import (
    CHAT_ROWS,
    build_chat_dataset,
    build_recipe,
    chat_image,
)
from quelvar_sdk.testing.embedding_models import (
    build_text_embedding_model,
    build_tiny_clip,
    write_reference_files,
)
from quelvar_sdk.testing.engine import (
    SERVING_ENGINE_STANDIN_DIR,
    add_serving_engine_standin_to_path,
)
from quelvar_sdk.testing.hub import LocalHub
from quelvar_sdk.testing.models import (
    TINY_CHAT_TEMPLATE,
    build_tiny_llama,
    build_tiny_qwen2_5_vl,
    build_tiny_qwen2_5_vl_processor,
    build_tiny_qwen_tokenizer,
    build_tiny_tokenizer,
)
from quelvar_sdk.testing.serving import StandInEngine, engine_metrics_page

__all__ = [
    "CHAT_ROWS",
    "LocalHub",
    "SERVING_ENGINE_STANDIN_DIR",
    "StandInEngine",
    "TINY_CHAT_TEMPLATE",
    "add_serving_engine_standin_to_path",
    "build_chat_dataset",
    "build_recipe",
    "build_text_embedding_model",
    "build_tiny_clip",
    "build_tiny_llama",
    "build_tiny_qwen2_5_vl",
    "build_tiny_qwen2_5_vl_processor",
    "build_tiny_qwen_tokenizer",
    "build_tiny_tokenizer",
    "chat_image",
    "engine_metrics_page",
    "write_reference_files",
]
