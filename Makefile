# Every target bootstraps what it needs: the virtual environment (created once
# per constraints.txt, outside the clone) and the package, built and installed.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON = $(shell tools/bootstrap.sh --print-python)
# The environment's own commands (pipdeptree among them) come first on PATH, as
# in an activated environment.
RUN = PATH="$$(dirname $(PYTHON)):$$PATH" $(PYTHON)

.PHONY: install test demo bench fuzz print-python check-wheel check-latest

install:
	@tools/bootstrap.sh

test: install
	$(RUN) -m pytest $(PYTEST_ARGS)

demo: install
	$(RUN) examples/quickstart.py

bench: install
	@set -e; for script in bench/bench_*.py; do echo "== $$script"; $(RUN) $$script; done

# Builds the sdist and the wheel, installs the wheel alone into a new
# environment and imports every module from it.
check-wheel:
	@tools/check-wheel.sh

# Installs the package with the newest releases its requirements allow into a new
# environment of its own and runs the suite against it (downloads several GB,
# so CI does not run it).
check-latest:
	@tools/check-latest.sh $(PYTEST_ARGS)

# A longer fuzz session than the one in the test suite: make fuzz SEED=7 BUDGET=1800
SEED ?= 1
BUDGET ?= 600
fuzz: install
	$(RUN) tests/fuzz/fuzz_driver.py --seed $(SEED) --budget $(BUDGET)

print-python:
	@tools/bootstrap.sh --print-python
