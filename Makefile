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

.PHONY: all deps venv build test test-python test-native typecheck demo install wheel \
	bench-deps bench bench-quick asan tsan clean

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

typecheck: build
	$(PY) -m pip install -q "mypy>=1.18"
	PYTHONPATH=$(abspath $(BUILD)) MYPYPATH=$(CURDIR) $(PY) -m mypy.stubtest Quillmarsh --allowlist stubtest-allowlist.txt
	PYTHONPATH=$(abspath $(BUILD)) MYPYPATH=$(CURDIR) $(PY) -m mypy --strict tests/typing

test: test-native test-python typecheck

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/demo.py

install: $(PY)
	$(PY) -m pip install .

# A wheel in dist/, installed and imported in a fresh virtual environment.
wheel: $(PY)
	scripts/check-wheel "$(abspath $(PY))"

bench-deps: $(PY)
	$(PY) -m pip install -q -r bench/requirements.txt
	$(PY) -m pip install -q --no-deps -r bench/requirements-nodeps.txt

# Every system side by side on the same data; tables and a chart in bench/results/.
bench: build bench-deps
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/run.py

bench-quick: build bench-deps
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/run.py --quick

# The whole suite under AddressSanitizer and UBSan, or the thread tests under ThreadSanitizer.
asan: $(PY)
	scripts/sanitize asan "$(abspath $(PY))"

tsan: $(PY)
	scripts/sanitize tsan "$(abspath $(PY))"

clean:
	rm -rf $(BUILD) build-* dist *.egg-info
