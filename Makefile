# make demo   installs what is missing, builds, runs examples/demo.py
# make test   installs what is missing, builds, runs every test
#
# The module is built in build/ (Release, with the structural checks that the
# tests use) and imported from there; `make install` builds and installs the
# release package into .venv with pip.

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     := build
JOBS      ?= 2
CMAKE      = $(VENV)/bin/cmake
PYTEST_ARGS ?=

.PHONY: all deps venv build test test-python test-native demo install clean

all: build

deps:
	@scripts/install-system-deps

$(PY):
	@$(MAKE) --no-print-directory deps
	"$$(scripts/find-python)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "cmake>=3.20" ninja "scikit-build-core>=0.10" pytest hypothesis

venv: $(PY)

$(BUILD)/CMakeCache.txt: $(PY) CMakeLists.txt
	@$(MAKE) --no-print-directory deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) -DQUILLMARSH_TEST_HOOKS=ON

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-native: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure

test-python: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest tests $(PYTEST_ARGS)

test: test-native test-python

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/demo.py

install: $(PY)
	$(PY) -m pip install .

clean:
	rm -rf $(BUILD) build-* dist *.egg-info
