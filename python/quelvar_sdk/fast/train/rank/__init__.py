"""Adapter rank estimation."""
