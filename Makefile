# make run   install what the build needs (scripts/install-deps build), build a release and start
#            kessimbar-manager
# make desktop  install what the build and the desktop program need, build a release of both
#            programs and start kessimbar-manager-desktop (it finds the manager built beside it)
# make install  build the release and install both programs under PREFIX (default
#            /opt/kessimbar) with the desktop's menu entry; make uninstall removes what it wrote
# make test  install what the build and the tests need, build twice and run every test once: the
#            end-to-end tests against a normal build, the others against an AddressSanitizer +
#            UndefinedBehaviorSanitizer build
# make bench install the benchmark tools, build the benchmarks and run them (not part of CI)
# make fuzz  build the fuzz targets with coverage instrumentation and fuzz each for FUZZ_SECONDS
#            (default 600; not part of CI; see fuzz/README.md)
# make test-tsan  a ThreadSanitizer build running the tests labelled concurrency (not part of
#            make test: see tests/reliability/README.md)
# make soak  the load soak of the real daemon for 60 s (not part of CI; make test runs 10 s)
# make reliability  the reliability harnesses at full strength (not part of CI; see
#            tests/reliability/README.md)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Arguments for `make run`: none starts the manager daemon in the foreground (Ctrl+C stops it).
RUN_ARGS ?=
# Where `make install` puts the programs. It is named on each install: a build folder configured
# before this default existed keeps /usr/local as its cached install prefix.
PREFIX ?= /opt/kessimbar

.PHONY: deps deps-build deps-desktop deps-test run desktop install uninstall build test test-main \
  test-asan test-tsan bench reliability fuzz soak clean
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= json_reader body_binder kpak tarball request_head upgrade_head discovery flags \
  companion_lines strict_records

# Every group of packages (scripts/install-deps); each target below installs only its own.
deps:
	scripts/install-deps
deps-build:
	scripts/install-deps build
deps-desktop:
	scripts/install-deps desktop
deps-test:
	scripts/install-deps test

# The release build (build/release) holds the two programs and no tests.
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=Release -DKESSIMBAR_TESTS=OFF
run: deps-build
	cmake -S . -B build/release -G Ninja $(RELEASE_CONFIG)
	cmake --build build/release -j $(JOBS) --target kessimbar-manager
	./build/release/manager/kessimbar-manager $(RUN_ARGS)

# Building the desktop program lays the manager (a link to build/release/manager/
# kessimbar-manager, whose bundle lies beside it) out beside it.
desktop: deps-desktop
	cmake -S . -B build/release -G Ninja $(RELEASE_CONFIG)
	cmake --build build/release -j $(JOBS) --target kessimbar-manager-desktop
	./build/release/desktop/kessimbar-manager-desktop

install: deps-build
	cmake -S . -B build/release -G Ninja $(RELEASE_CONFIG)
	cmake --build build/release -j $(JOBS) --target kessimbar-manager kessimbar-manager-desktop
	cmake --install build/release --prefix "$(PREFIX)"

uninstall:
	cmake -DBUILD_DIR=build/release -P cmake/uninstall.cmake

# The test builds keep line tables only (-g1): enough for backtraces and sanitizer reports, and
# full debug information would double the compile time of this template-heavy code.
TEST_CONFIG := -DKESSIMBAR_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
build: deps-test
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_CONFIG)
	cmake --build build/test -j $(JOBS)

# Every test runs once: the end-to-end tests (label e2e: the built programs, real windows, a real
# browser) against the normal build, everything else under the sanitizers.
test: deps-test test-main test-asan

test-main: deps-test
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_CONFIG)
	cmake --build build/test -j $(JOBS) --target e2e_programs
	cd build/test && ctest --output-on-failure -j $(JOBS) -L e2e --timeout 900

test-asan: deps-test
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESSIMBAR_WERROR=ON -DKESSIMBAR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DKESSIMBAR_E2E=OFF
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 900

# Only the test programs that hold concurrency suites are built.
TSAN_TARGETS := manager_tests desktop_proxy_tests reliability_tests
test-tsan: deps-test
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSIMBAR_WERROR=ON -DKESSIMBAR_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build/tsan && TSAN_OPTIONS=second_deadlock_stack=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 900

bench: deps-test
	scripts/install-bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSIMBAR_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run build/bench

fuzz: deps-test
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSIMBAR_SANITIZE=ON -DKESSIMBAR_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do \
	  build/fuzz/fuzz/fuzz_$$t fuzz fuzz/corpus/$$t build/fuzz/findings/$$t $(FUZZ_SECONDS) || exit 1; \
	done

soak: build
	KESSIMBAR_SOAK_SECONDS=60 ./build/test/tests/soak_tests

reliability: build
	KESSIMBAR_CRASH_KILLS=200 ./build/test/tests/reliability_tests --gtest_filter='CrashSafety.*'

clean:
	rm -rf build
