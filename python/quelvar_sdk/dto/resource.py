"""States of hub resources and references between them."""
from enum import Enum
from typing import Literal, Optional, Union

from pydantic import BaseModel


class QuelvarMetaState(str, Enum):
    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


class QuelvarRevisionState(str, Enum):
    CREATED = "created"
    READY = "ready"
    FAILED = "failed"


# Hub identifiers are texts or integers; paths write either in its text form.
Identifier = Union[str, int]


class QuelvarResourceRef(BaseModel):
    # A training run may not know which hub resource its model or recipe is
    # (a local path, say): the reference still names its kind, with no identifier.
    id: Optional[Identifier]
    revision: Optional[Identifier] = None
    type: Literal["model", "recipe"]
