"""Stand-in for the serving engine's OpenAI-compatible protocol (request class only)."""
