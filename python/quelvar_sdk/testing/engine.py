"""The serving engine's stand-in package and the helper that makes it importable."""
import os
import sys

SERVING_ENGINE_STANDIN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serving_engine")


def add_serving_engine_standin_to_path() -> str:
    """Put the stand-in for the serving engine's request class first on the import path.

    The serving engine cannot run here; its chat-completion request class is
    imported by module path (`vllm.entrypoints.openai.protocol`) by the live
    shift-detection handler, so tests and demos import this stand-in in its
    place. Call before the handler's module is first imported. Returns the
    directory added (it is added once).
    """
    if SERVING_ENGINE_STANDIN_DIR not in sys.path:
        sys.path.insert(0, SERVING_ENGINE_STANDIN_DIR)
    return SERVING_ENGINE_STANDIN_DIR
