# make run   install what the build needs, build a release and start kessimbar-manager
# make test  install what the build and the tests need, build, run every test (twice: a normal
#            build and an AddressSanitizer + UndefinedBehaviorSanitizer build)
# make bench install the benchmark tools, build the benchmarks and run them (not part of CI)
# make reliability  the reliability harnesses at full strength (not part of CI; see
#            tests/reliability/README.md)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Arguments for `make run`: none starts the manager daemon in the foreground (Ctrl+C stops it).
RUN_ARGS ?=

.PHONY: deps run build test test-main test-asan bench reliability clean

deps:
	scripts/install-deps

run: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target kessimbar-manager
	./build/release/manager/kessimbar-manager $(RUN_ARGS)

build: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSIMBAR_WERROR=ON
	cmake --build build/test -j $(JOBS)

test: deps test-main test-asan

test-main: build
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 900

test-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESSIMBAR_WERROR=ON -DKESSIMBAR_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 900

bench: deps
	scripts/install-bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSIMBAR_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run build/bench

reliability: build
	KESSIMBAR_CRASH_KILLS=200 ./build/test/tests/reliability_tests --gtest_filter='CrashSafety.*'

clean:
	rm -rf build
