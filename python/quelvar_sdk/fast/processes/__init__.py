"""Child processes run on behalf of the kit."""
