"""Layer scorers that rank a model's layers for adapter placement."""
