"""Evaluation of a model with its adapter by generation over the test split."""
