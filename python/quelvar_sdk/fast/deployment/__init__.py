"""Watching deployed models: metrics collection and shift detection."""
