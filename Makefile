# Thin wrapper over CMake presets. The two commands of the README:
#   make demo   builds Brevok and runs it the way the editor does on the bundled sample
#   make test   installs what is missing, builds and runs the whole test suite, also under the sanitizers
.PHONY: deps build demo test test-release test-asan bench fuzz format clean

JOBS ?= $(shell nproc)

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

demo: build
	./scripts/demo.sh build

test: test-release test-asan

test-release: build
	ctest --preset release

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

bench: build
	@echo "Benchmark programs are in build/bench-bin; each prints its own table."

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-debug build-asan build-fuzz
