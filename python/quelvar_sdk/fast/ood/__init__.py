"""Shift detection on served models.

Imports nothing heavy: what lives here loads its dependencies when first used."""
