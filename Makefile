# Every target bootstraps what it needs: the virtual environment (created once
# per constraints.txt, outside the clone) and the package, built and installed.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON = $(shell tools/bootstrap.sh --print-python)

.PHONY: install test demo bench print-python

install:
	@tools/bootstrap.sh

test: install
	$(PYTHON) -m pytest $(PYTEST_ARGS)

demo: install
	$(PYTHON) examples/quickstart.py

bench: install
	@set -e; for script in bench/bench_*.py; do echo "== $$script"; $(PYTHON) $$script; done

print-python:
	@tools/bootstrap.sh --print-python
