# Set-up and everyday commands. Every target installs missing Debian packages
# first (scripts/install-deps.sh, also used by CI), so a fresh Debian 12
# machine needs nothing else.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j2
CONFIG ?= packaging/ferrowatch.example.yaml

.PHONY: all deps configure build test run fuzz bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD)

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

run: build
	./$(BUILD)/tnw-ferrowatch -config $(CONFIG) -dry-run

# libFuzzer targets, built with clang into their own tree.
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DFW_FUZZ=ON -DFW_TESTS=OFF
	ninja -C build-fuzz

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF
	ninja -C build-bench

clean:
	rm -rf build build-* 
