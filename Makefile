# Entry points. Every target runs inside the hermetic build root (tools/devenv),
# which is created on first use.
DEVENV := tools/devenv

.PHONY: test demo build bench docs format lint shell clean

## Build everything and run every test (C++ and Python, plain and sanitized).
test:
	$(DEVENV) run tools/run-tests all

## Acquire from a simulated board: progress, integrity check, summary and a plot.
demo:
	$(DEVENV) run tools/demo

## Release build only.
build:
	$(DEVENV) run bash -c 'cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYKRV_WERROR=ON >/dev/null && cmake --build build/release'

## Benchmarks (not part of the tests).
bench:
	$(DEVENV) run tools/run-bench

## The documentation (Sphinx) into build/docs/html, nitpicky, warnings as errors.
docs:
	$(DEVENV) run tools/build-docs

## Format every C and C++ file with .clang-format and every Python file with ruff (pyproject.toml).
format:
	$(DEVENV) run bash -c 'find src tests bench \( -name "*.cpp" -o -name "*.hpp" -o -name "*.h" \) -print0 | xargs -0 clang-format -i'
	$(DEVENV) run bash -c 'ruff check --fix-only --select I . && ruff format .'

## The test command's lint step: clang-format and ruff formatting checks, clang-tidy (.clang-tidy)
## on the release build, ruff's linter, mypy --strict and mypy.stubtest (pyproject.toml).
lint: build
	$(DEVENV) run tools/run-tests lint

## A shell inside the build root.
shell:
	$(DEVENV) run bash

clean:
	rm -rf build
