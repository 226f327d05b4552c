# The two commands of the README:
#   make run   installs what is missing, builds, solves the default model (full search) into results/,
#              simulates 10,000 of its households into results/simulation/ and plots their profiles
#   make test  installs what is missing, builds, runs the C++ and Python tests
PRESET ?= release
BUILD := build/$(PRESET)
PYTHON := /usr/bin/python3
# Parallel jobs of the build and the tests: make test JOBS=6
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	DURABLES_BUILD_DIR=$(BUILD) PYTHONPATH=python $(PYTHON) -m durables solve --search full --out results --csv --force
	DURABLES_BUILD_DIR=$(BUILD) PYTHONPATH=python $(PYTHON) -m durables check --solution results --quiet --force
	DURABLES_BUILD_DIR=$(BUILD) PYTHONPATH=python $(PYTHON) -m durables plot results
	DURABLES_BUILD_DIR=$(BUILD) PYTHONPATH=python $(PYTHON) -m durables simulate --solution results \
	  --households 10000 --seed 0 --out results/simulation --force

test: build
	ctest --preset $(PRESET) -j $(JOBS)
	DURABLES_BUILD_DIR=$(BUILD) PYTHONPATH=python $(PYTHON) -m pytest -q -p no:cacheprovider python/tests

# The benchmarks (release preset): make bench BENCH_ARGS=--benchmark_filter=medium
bench: build
	$(BUILD)/bench/durables_bench $(BENCH_ARGS)

clean:
	rm -rf build results
