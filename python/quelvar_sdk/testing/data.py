"""A small saved chat dataset and a recipe directory whose preprocessing function reads it."""
import json
import os
from typing import Dict, List

_THINGS = ["sky", "grass", "sun", "snow", "coal", "rose", "sea", "lemon", "plum", "cloud", "leaf", "sand"]
_COLOURS = ["blue", "green", "yellow", "white", "black", "red", "blue", "yellow", "purple", "grey", "green", "gold"]
_SYSTEMS = ["You are a helpful assistant.", "Answer in one short sentence.", ""]

# Pixel colours of the images that go with the rows, one per colour word.
_RGB = {
    "blue": (30, 60, 220),
    "green": (40, 170, 60),
    "yellow": (240, 220, 40),
    "white": (250, 250, 250),
    "black": (10, 10, 10),
    "red": (210, 30, 30),
    "purple": (120, 40, 160),
    "grey": (128, 128, 128),
    "gold": (212, 175, 55),
}


def _row(index: int) -> Dict[str, str]:
    thing = _THINGS[index % len(_THINGS)]
    colour = _COLOURS[index % len(_COLOURS)]
    if index % 2 == 0:
        question = f"What colour is the {thing}?"
        answer = f"The {thing} is {colour}."
    else:
        count = index % 7 + 2
        question = f"How many {thing}s are there if I have {count} and get one more?"
        answer = f"There are {count + 1} {thing}s."
    return {"system": _SYSTEMS[index % len(_SYSTEMS)], "question": question, "answer": answer, "colour": colour}


CHAT_ROWS: List[Dict[str, str]] = [_row(index) for index in range(64)]
"""The fixed text rows the datasets are cut from (columns "system", "question", "answer", "colour")."""


def chat_image(colour: str, size: int = 56):
    """A small RGB PIL image of one colour with a darker square in its corner, so no two colours look alike."""
    from PIL import Image

    red, green, blue = _RGB[colour]
    image = Image.new("RGB", (size, size), (red, green, blue))
    corner = Image.new("RGB", (size // 2, size // 2), (red // 2, green // 2, blue // 2))
    image.paste(corner, (0, 0))
    return image


def _rows(start: int, count: int, with_images: bool) -> Dict[str, list]:
    rows = [CHAT_ROWS[(start + offset) % len(CHAT_ROWS)] for offset in range(count)]
    columns: Dict[str, list] = {key: [row[key] for row in rows] for key in ("system", "question", "answer")}
    if with_images:
        columns["image"] = [chat_image(row["colour"]) for row in rows]
    return columns


def build_chat_dataset(directory, with_images: bool = False, train_rows: int = 24, test_rows: int = 8) -> str:
    """Saves a `datasets.DatasetDict` with "train" and "test" splits under `directory` and returns its path.

    Columns: "system" (possibly empty), "question", "answer", and with `with_images`
    an "image" column of PIL images. The rows are fixed text, so two builds are equal.
    """
    from datasets import Dataset, DatasetDict, Features, Image, Value

    features = {"system": Value("string"), "question": Value("string"), "answer": Value("string")}
    if with_images:
        features["image"] = Image()
    features = Features(features)
    splits = DatasetDict(
        {
            "train": Dataset.from_dict(_rows(0, train_rows, with_images), features=features),
            "test": Dataset.from_dict(_rows(train_rows, test_rows, with_images), features=features),
        }
    )
    path = os.fspath(directory)
    from datasets.utils import logging as datasets_logging

    # A save of a few rows needs no progress bar in every test's output.
    bars_were_enabled = datasets_logging.is_progress_bar_enabled()
    datasets_logging.disable_progress_bar()
    try:
        splits.save_to_disk(path)
    finally:
        if bars_were_enabled:
            datasets_logging.enable_progress_bar()
    return path


RECIPE_FUNCTION_NAME = "to_chat_sample"

RECIPE_SOURCE = '''from quelvar_sdk.dto.model import ChatMessage, ModelChatInput, Role


def to_chat_sample(row):
    messages = []
    if row.get("system"):
        messages.append(ChatMessage(role=Role.SYSTEM, content=row["system"]))
    messages.append(ChatMessage(role=Role.USER, content=row["question"]))
    messages.append(ChatMessage(role=Role.ASSISTANT, content=row["answer"]))
    images = [row["image"]] if row.get("image") is not None else []
    return ModelChatInput(messages=messages, images=images)
'''
"""The recipe's preprocessing function: one dataset row to a `ModelChatInput`."""


def build_recipe(directory, source: str = RECIPE_SOURCE, fn_name: str = RECIPE_FUNCTION_NAME) -> str:
    """Writes a recipe directory (`preprocessor/code.py`, `preprocessor/meta.json`) and returns its path.

    The default function turns a row of `build_chat_dataset` into a chat sample:
    an optional system turn, the question as the user turn, the answer as the
    assistant turn, and the row's image when it has one.
    """
    path = os.fspath(directory)
    preprocessor = os.path.join(path, "preprocessor")
    os.makedirs(preprocessor, exist_ok=True)
    with open(os.path.join(preprocessor, "code.py"), "w", encoding="utf-8") as file:
        file.write(source)
    with open(os.path.join(preprocessor, "meta.json"), "w", encoding="utf-8") as file:
        json.dump({"fn_name": fn_name}, file)
    return path


def corpus_lines() -> List[str]:
    """Every text the datasets hold, for training the tiny tokenizers' vocabulary."""
    lines = []
    for row in CHAT_ROWS:
        lines.extend([row["system"], row["question"], row["answer"]])
    return [line for line in lines if line]
