# Entry points. Every target runs inside the hermetic build root (tools/devenv),
# which is created on first use.
DEVENV := tools/devenv

.PHONY: test demo build bench shell clean

## Build everything and run every test (C++ and Python, plain and sanitized).
test:
	$(DEVENV) run tools/run-tests all

## Acquire from a simulated board: progress, integrity check, summary and a plot.
demo: build
	$(DEVENV) run tools/demo

## Release build only.
build:
	$(DEVENV) run bash -c 'cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build/release'

## Benchmarks (not part of the tests).
bench:
	$(DEVENV) run tools/run-bench

## A shell inside the build root.
shell:
	$(DEVENV) run bash

clean:
	rm -rf build
