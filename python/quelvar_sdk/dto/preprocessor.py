"""Records describing a recipe's preprocessing code."""
from typing import List

from pydantic import BaseModel, Field


class Package(BaseModel):
    """An installed distribution a recipe's code imports, with its direct dependencies."""

    name: str
    version: str
    dependencies: List[str] = Field(default_factory=list)
