# kvaro: `make demo` and `make test` work on a fresh machine; both run the set-up first.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
JOBS ?= $(shell nproc)

.PHONY: setup system-packages venv install demo test lint test-asan test-tsan build bench clean test-gnuradio

system-packages:
	@bash .ci/system-packages

$(VENV)/bin/python:
	python3 -m venv $(VENV)

venv: system-packages $(VENV)/bin/python
	@$(PY) -m pip install -q --upgrade pip >/dev/null 2>&1 || true
	@$(PY) -m pip install -q "scikit-build-core>=0.11" "numpy>=1.23" cmake ninja

install: venv
	$(PY) -m pip install -q --no-build-isolation ".[test,demo,plot,dask,zmq]"

setup: install

demo: setup
	$(VENV)/bin/kvaro demo

# pytest exits 5 when a selection holds no test; that is not a failure here.
test: setup
	$(VENV)/bin/pytest tests; rc=$$?; [ $$rc -eq 5 ] && rc=0; [ $$rc -eq 0 ] || exit $$rc; $(MAKE) test-gnuradio

# GNU Radio's Python bindings are built against the distribution's Python and numpy, which a
# numpy 2 in the same interpreter may refuse: its blocks are tested in a second virtualenv on
# that Python with its site packages, kvaro built into it against that numpy (held by the
# constraint, so nothing pip installs there replaces it). KVARO_REQUIRE_GNURADIO makes a
# missing GNU Radio fail these tests rather than skip them.
GR_VENV ?= .venv-gr
GR_PYTHON ?= /usr/bin/python3
test-gnuradio: system-packages
	@[ -x $(GR_VENV)/bin/python ] || { $(GR_PYTHON) -m venv --system-site-packages $(GR_VENV) && echo '*' > $(GR_VENV)/.gitignore; }
	@$(GR_VENV)/bin/python -c 'import numpy; print("numpy==" + numpy.__version__)' > $(GR_VENV)/constraints.txt
	@$(GR_VENV)/bin/python -m pip install -q --upgrade pip >/dev/null 2>&1 || true
	@$(GR_VENV)/bin/python -m pip install -q -c $(GR_VENV)/constraints.txt "scikit-build-core>=0.11" cmake ninja
	$(GR_VENV)/bin/python -m pip install -q -c $(GR_VENV)/constraints.txt --no-build-isolation \
	  --config-settings=build-dir=build/gnuradio ".[test,gnuradio]"
	KVARO_REQUIRE_GNURADIO=1 $(GR_VENV)/bin/pytest tests/gnuradio -p no:cacheprovider

# ruff (rules and formatting) and mypy, as configured in pyproject.toml, at the pinned versions.
lint: install
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/mypy

# Developer build, importable with PYTHONPATH=$(BUILD) without installing.
build: venv
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

# The same tests against AddressSanitizer + UndefinedBehaviorSanitizer builds of the modules.
test-asan: install
	$(MAKE) build BUILD=$(ASAN_BUILD) CMAKE_ARGS="-DKVARO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	PYTHONPATH=$(abspath $(ASAN_BUILD)) KVARO_SANITIZED=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VENV)/bin/pytest tests -p no:cacheprovider; rc=$$?; [ $$rc -eq 5 ] && rc=0; exit $$rc

# The native multi-threaded test programs, then the tests marked `threads` against
# ThreadSanitizer builds of the modules (the runtime preloaded into the interpreter, which is not
# instrumented); any report fails the run with exit code 66. tests/tsan.supp holds only reports
# inside the interpreter's, numpy's or FFTW's own code.
TSAN_PY_BUILD ?= build/tsan-py
test-tsan: install
	$(VENV)/bin/cmake -S . -B $(TSAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DKVARO_NATIVE_TESTS=ON -DKVARO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(VENV)/bin/cmake --build $(TSAN_BUILD) -j $(JOBS) --target native_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66" $(abspath $(VENV))/bin/ctest --output-on-failure
	$(MAKE) build BUILD=$(TSAN_PY_BUILD) CMAKE_ARGS="-DKVARO_TSAN_MODULES=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	PYTHONPATH=$(abspath $(TSAN_PY_BUILD)) KVARO_SANITIZED=1 LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$(abspath tests/tsan.supp)" \
	  $(VENV)/bin/pytest tests -m threads -p no:cacheprovider

bench: venv
	$(PY) -m pip install -q --no-build-isolation ".[test,demo,plot,bench]"
	$(PY) bench/run_all.py

clean:
	rm -rf build
