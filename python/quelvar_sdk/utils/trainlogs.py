"""GPU records for the training statistics."""
from typing import Any, Dict


def log_gpu_utilization(step: int) -> Dict[int, Dict[str, Any]]:
    """One record per visible CUDA device, keyed by device index: memory figures in
    MiB and the training step. Empty on a machine without CUDA."""
    import torch

    if not torch.cuda.is_available():
        return {}
    records: Dict[int, Dict[str, Any]] = {}
    for index in range(torch.cuda.device_count()):
        free, total = torch.cuda.mem_get_info(index)
        records[index] = {
            "step": step,
            "memory_allocated_mb": torch.cuda.memory_allocated(index) / 2**20,
            "memory_reserved_mb": torch.cuda.memory_reserved(index) / 2**20,
            "memory_used_mb": (total - free) / 2**20,
            "memory_total_mb": total / 2**20,
        }
    return records
