# Set-up and everyday commands. Every target installs missing Debian packages
# first (scripts/install-deps.sh, also used by CI), so a fresh Debian 12
# machine needs nothing else.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j2
CONFIG ?= packaging/ferrowatch.example.yaml

.PHONY: all deps configure build test run fuzz bench bench-peers clean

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

# The agent side by side with tcpdump, dnscap, conntrack -E, ulogd2 and ldns
# on the same load, in network namespaces of its own (root). PEERS_FLAGS is
# passed to the harness, e.g. PEERS_FLAGS="--qps 20000 --seconds 10".
PEERS_FLAGS ?=
bench-peers:
	bash scripts/install-deps.sh peers
	bash bench/peers/run.sh --build build-peers $(PEERS_FLAGS)

clean:
	rm -rf build build-* 
