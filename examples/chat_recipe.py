"""A user's preprocessing module, as it would sit in their project: the demo
captures `to_chat_sample` from it with the helpers it reaches. A capture keeps
imports and functions, not module constants, so the helpers use none."""
from __future__ import annotations

import os

from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role


def _tidy(text: str) -> str:
    return " ".join(text.split())


def _turn(role: Role, text: str) -> ChatMessage:
    return ChatMessage(role=role, content=_tidy(text))


def to_chat_sample(row) -> ModelChatInput:
    messages = [_turn(Role.SYSTEM, row["system"])] if row.get("system") else []
    messages += list(map(_turn, (Role.USER, Role.ASSISTANT), (row["question"], row["answer"])))
    images = [row["image"]] if row.get("image") is not None else []
    return ModelChatInput(messages=messages, images=images)


if __name__ == "__main__":
    print(to_chat_sample({"question": "Hi  there", "answer": "Hello.", "system": ""}), os.getcwd())
