"""Adapter training: data, layer scoring, rank estimation, initialisation and training support."""
