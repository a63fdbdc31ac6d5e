"""Deployment records exchanged with the hub by the metrics collector."""
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field

from quelvar_sdk.dto.resource import Identifier


class Deployment(BaseModel):
    id: Identifier
    name: Optional[str] = None


class DeploymentInit(BaseModel):
    name: str


class DeploymentArgs(BaseModel):
    port: int = 8000
    max_memory_utilization: float = 0.9
    deployment_name: Optional[str] = None
    recipe_paths: Dict[str, str] = Field(default_factory=dict)
    deployment_structure: Dict[str, Any] = Field(default_factory=dict)


class DeploymentMetricsUpdate(BaseModel):
    metrics: Dict[str, Any] = Field(default_factory=dict)


class DeploymentAnalyticsUpdate(BaseModel):
    shift_detection: Dict[str, Any] = Field(default_factory=dict)


class DeploymentCombinedUpdate(BaseModel):
    metrics: Any = None
    shift_detection: Any = None
    deployment_structure: Any = None
