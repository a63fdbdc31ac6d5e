"""Shift detection for deployed models."""
