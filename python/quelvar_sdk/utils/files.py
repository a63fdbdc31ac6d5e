"""Run directories on disk."""
import os
import uuid
from typing import Optional


def create_run_dir(base_dir: str, run_id: Optional[str] = None) -> str:
    """Creates `base_dir/<run_id>` (a fresh identifier when none is given) with the
    layout adapter initialisation fills, and returns its path."""
    run_dir = os.path.join(base_dir, run_id or uuid.uuid4().hex)
    for sub in ("init", os.path.join("output", "_quelvar", "config"), os.path.join("output", "_quelvar", "scores")):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    return run_dir
