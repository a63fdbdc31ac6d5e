"""Arguments of an evaluation run."""
from typing import Optional

from pydantic import BaseModel


class EvalArgs(BaseModel):
    batch_size: int = 1
    accumulation_steps: int = 1
    dtype: str = "bf16"
    num_beams: int = 1
    quantization_bits: Optional[int] = 4
    max_samples: Optional[int] = None
    # Generation stops after this many new tokens unless the model ends its answer first.
    max_new_tokens: int = 512
