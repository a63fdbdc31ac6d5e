"""Stands for the serving engine's chat-completion request class.

The real class validates a whole OpenAI-style request; the shift-detection
handler reads only `model` and `messages` (a list of plain message dicts), so
that is what this stand-in holds. Further fields are kept as given.
"""
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, ConfigDict


class ChatCompletionRequest(BaseModel):
    """Stand-in for the serving engine's chat-completion request."""

    model_config = ConfigDict(extra="allow")

    model: Optional[str] = None
    messages: List[Dict[str, Any]]
