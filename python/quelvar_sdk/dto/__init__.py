"""Typed records shared by the kit and its native modules."""
