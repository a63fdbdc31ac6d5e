"""Callbacks handed to the trainer."""
