"""States of hub resources and references between them."""
from enum import Enum
from typing import Literal, Optional

from pydantic import BaseModel


class QuelvarMetaState(str, Enum):
    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


class QuelvarRevisionState(str, Enum):
    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


class QuelvarResourceRef(BaseModel):
    id: str
    revision: Optional[str] = None
    type: Literal["model", "recipe"]
