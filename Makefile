# Top-level entry points: `make run` builds and starts the client, `make test` builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, `make bench` runs the
# benchmarks. Each target installs missing Debian packages first.

JOBS ?= $(shell nproc)
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)

.PHONY: deps test run bench clean

deps:
	@bash scripts/install-deps.sh

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_SYSTEM_ALLOC=ON $(LAUNCHER)

test: deps build/test/CMakeCache.txt
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

build/release/CMakeCache.txt: | deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)

run: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS) --target lumbra-hd
	./build/release/vantor/lumbra-hd $(ARGS)

bench: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS) --target benchmarks
	@for b in build/release/bench-bin/*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

clean:
	rm -rf build
