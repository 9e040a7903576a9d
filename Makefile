# Set-up and everyday commands. Every target installs missing Debian packages
# first (scripts/install-deps.sh, also used by CI), so a fresh Debian 12
# machine needs nothing else.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j2
CONFIG ?= packaging/ferrowatch.example.yaml
# `make run` builds only the agent, optimised, in a tree of its own, so a first
# run does not wait for the tests, benchmarks and fuzz drivers.
RUN_BUILD ?= build-run
# `make install` builds into its own release tree and installs through the
# CMake install rules: `make install PREFIX=/usr DESTDIR=/tmp/stage`.
INSTALL_BUILD ?= build-release
PREFIX ?= /usr/local
DESTDIR ?=
# ccache, when present, keeps rebuilds of the run and release trees short.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build test run install deb fuzz bench bench-peers clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD)

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

run: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DFW_TESTS=OFF -DFW_BENCH=OFF -DFW_MAN=OFF $(LAUNCHER) >/dev/null
	ninja -C $(RUN_BUILD) tnw-ferrowatch
	./$(RUN_BUILD)/tnw-ferrowatch -config $(CONFIG) -dry-run

install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DFW_TESTS=OFF -DFW_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(LAUNCHER) >/dev/null
	ninja -C $(INSTALL_BUILD)
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD)

# The Debian package, built by dpkg-buildpackage from a clean copy of the tree;
# the .deb is left in build-deb/.
deb: deps
	bash packaging/build-deb.sh build-deb

# libFuzzer targets, built with clang into their own tree.
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DFW_FUZZ=ON -DFW_TESTS=OFF
	ninja -C build-fuzz

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_TESTS=OFF
	ninja -C build-bench

# The agent side by side with tcpdump, dnscap, conntrack -E, ulogd2 and ldns
# on the same load, in network namespaces of its own (root). PEERS_FLAGS is
# passed to the harness, e.g. PEERS_FLAGS="--qps 20000 --runs 3" or
# PEERS_FLAGS="--rev <commit>" to measure a committed revision.
PEERS_FLAGS ?=
bench-peers:
	bash scripts/install-deps.sh peers
	bash bench/peers/run.sh --build build-peers $(PEERS_FLAGS)

clean:
	rm -rf build build-*
