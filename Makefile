# Front door. `make test` and `make demo` work on a fresh machine.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

FUZZ_SECONDS ?= 60

.PHONY: all bootstrap configure build test test-cpp test-py stub-reference demo bench fuzz clean

all: build

bootstrap:
	./scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-py: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python CORVEXA_BUILD_DIR=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests

test: test-cpp test-py

# Accept the stub made from the built module as the reference tests/test_stub.py compares with.
stub-reference: build
	cp $(BUILD)/python/corvexa.pyi tests/reference/corvexa.pyi

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) scripts/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) bench/run.py --build $(BUILD)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) bench/python_road.py
	$(PYTHON) bench/kesta_decode.py --build $(BUILD)
	$(PYTHON) bench/flatfiles.py --build $(BUILD)

# The fuzz targets in their own clang build (build-fuzz), FUZZ_SECONDS each.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) PYTHON=$(PYTHON) ./scripts/fuzz

clean:
	rm -rf $(BUILD) build-fuzz
