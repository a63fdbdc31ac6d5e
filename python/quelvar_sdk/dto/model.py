"""Chat samples: what a recipe's preprocessing function returns for one dataset row."""
from enum import Enum, IntEnum
from typing import Any, List

from pydantic import BaseModel, ConfigDict, Field


class Role(str, Enum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class Role2Int(IntEnum):
    """Integer role codes. Stored reference embeddings carry these values: never renumber."""

    SYSTEM = 0
    USER = 1
    ASSISTANT = 2


class ChatMessage(BaseModel):
    role: Role
    content: Any


class ModelChatInput(BaseModel):
    """One chat sample: its messages in order and the images the first user turn shows."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    messages: List[ChatMessage]
    images: List[Any] = Field(default_factory=list)
