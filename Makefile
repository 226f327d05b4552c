# The two commands of the README:
#   make run   installs what is missing, builds, solves the default model into results/
#   make test  installs what is missing, builds, runs the C++ and Python tests
PRESET ?= release
BUILD := build/$(PRESET)
PYTHON := /usr/bin/python3

.PHONY: all deps build run test bench clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: build
	$(BUILD)/ffi-host $(BUILD)/libdurables.so examples/small.args results

test: build
	ctest --preset $(PRESET)

clean:
	rm -rf build results
