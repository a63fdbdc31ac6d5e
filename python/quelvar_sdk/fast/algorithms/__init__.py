"""Shift-detection algorithms: the isolation forest and the discrepancy permutation test."""
