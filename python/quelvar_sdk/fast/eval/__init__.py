"""Evaluation of adapted models."""
