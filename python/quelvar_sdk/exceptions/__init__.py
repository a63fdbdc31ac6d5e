"""Errors of the kit."""
