"""Native core of the quelvar SDK (extension modules)."""
