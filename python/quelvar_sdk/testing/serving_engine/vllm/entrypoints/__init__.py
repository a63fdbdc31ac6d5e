"""Stand-in for the serving engine's entry points (request class only)."""
