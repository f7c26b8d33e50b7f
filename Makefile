# Thin wrapper over CMake presets. The two commands of the README:
#   make demo   builds Brevok and runs it the way the editor does on the bundled sample
#   make test   installs what is missing, builds and runs the whole test suite, also under the sanitizers,
#               and the tests of the kernels built for several targets also without optimisation
.PHONY: deps build demo test test-release test-asan test-debug test-slow bench fuzz format clean

JOBS ?= $(shell nproc)
# What scripts/demo.sh runs: the converter, the editor's and the outside tool's stand-ins, the inspector.
DEMO_TARGETS = brevok unity_launcher fake_outside_tool brevok_inspect

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo.sh build

test: test-release test-asan test-debug

# ctest lists skipped tests without their reasons; show-skips prints them, whatever the outcome.
test-release: build
	ctest --preset release; status=$$?; ./scripts/show-skips.sh build; exit $$status

# Cases labelled slow, whose behaviour faster cases in the default runs cover too.
test-slow: build
	ctest --preset slow

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan; status=$$?; ./scripts/show-skips.sh build-asan; exit $$status

# The debug build of the programs labelled kernels and their tests: unoptimised, each call between a
# kernel's AVX2 and default versions and their helpers is real, so what optimisation hides shows here.
# `cmake --build --preset debug` and `ctest --preset debug` build and run the whole suite that way.
test-debug: deps
	cmake --preset debug
	cmake --build --preset debug-kernels -j $(JOBS)
	ctest --preset debug-kernels; status=$$?; ./scripts/show-skips.sh build-debug; exit $$status

bench: build
	@echo "Benchmark programs are in build/bench-bin; each prints its own table."

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-debug build-asan build-fuzz
