# The two commands of a fresh machine; both install what is missing and build first.
PRESET ?= default
# Worktrees of one repository share compiled objects.
export CCACHE_BASEDIR := $(CURDIR)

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
