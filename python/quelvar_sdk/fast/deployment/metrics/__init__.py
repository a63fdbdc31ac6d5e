"""Metrics of deployed models."""
