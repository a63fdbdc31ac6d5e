"""Arguments of adapter initialisation and training, and the hub's adapter records."""
from typing import Dict, List, Literal, Optional, Union

from pydantic import BaseModel, Field

from quelvar_sdk.dto.resource import Identifier, QuelvarMetaState, QuelvarResourceRef, QuelvarRevisionState


class AdapterArgs(BaseModel):
    """How the low-rank adapter is shaped: which layers, which share of them, which rank."""

    target_modules: Optional[List[str]] = None
    layer_selection_percentage: float = 0.5
    rank: Union[Literal["auto"], int] = "auto"
    alpha: Optional[Union[int, float]] = None
    dropout: float = 0.05


class TrainArgs(BaseModel):
    dtype: str = "bf16"
    quantization_bits: Optional[int] = 4
    epochs: int = 1
    batch_size: int = 1
    learning_rate: float = 2e-4


class InitArgs(BaseModel):
    """How much training data adapter initialisation looks at."""

    n_test_samples: int = 16


class AdapterMeta(BaseModel):
    id: Identifier
    name: Optional[str] = None
    state: Optional[QuelvarMetaState] = None
    last_revision: Optional[Identifier] = None


class AdapterRevision(BaseModel):
    id: Identifier
    state: Optional[QuelvarRevisionState] = None
    fingerprints: Dict[str, str] = Field(default_factory=dict)
    dependencies: List[QuelvarResourceRef] = Field(default_factory=list)
