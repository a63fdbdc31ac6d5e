"""Trainer callbacks of a training run: statistics and checkpoint upload (extension modules)."""
