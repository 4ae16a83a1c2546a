# The two commands of a fresh machine; both install what is missing and build first.
PRESET ?= default
# Worktrees and clones share compiled objects: paths are taken relative to the tree, and the
# build directory is left out of the hash (it only names the debug information's directory).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build test run clean

deps:
	bash scripts/setup-deps

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

test: build
	scripts/test-env ctest --preset $(PRESET)

run: deps
	scripts/run-agent

clean:
	rm -rf build
