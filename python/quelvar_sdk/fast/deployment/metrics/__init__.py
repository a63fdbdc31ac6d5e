"""The serving engine's metrics as typed records."""
