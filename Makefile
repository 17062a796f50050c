PYTHON ?= python3

.PHONY: setup demo test

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

demo: setup
	@set -e; for example in examples/*.py; do echo "== $$example"; $(PYTHON) $$example; done

test: setup
	$(PYTHON) -m pytest
