"""Utilities of the kit."""
