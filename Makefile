# The README's commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 27000
WIN64_BUILD ?= build-win64
WIN32_BUILD ?= build-win32

.PHONY: deps build windows run test test-sanitizers bench-build bench soak clean

deps:
	@./.ci/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# quolmd.exe for Windows x86-64 and i386 (the i386 build without its tests).
windows: deps
	cmake -S . -B $(WIN64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(WIN64_BUILD) -j $(JOBS)
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(WIN32_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quolmd --port $(PORT) --verbose 3

test: build windows test-sanitizers fuzz-short
	cmake -S . -B $(BUILD) -DQUOLM_WINE_TESTS=ON -DQUOLM_WIN64_DIR=$(CURDIR)/$(WIN64_BUILD) \
		-DQUOLM_WIN32_DIR=$(CURDIR)/$(WIN32_BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test with AddressSanitizer and UndefinedBehaviorSanitizer; the threaded network
# and queue tests with ThreadSanitizer. R's own library is not instrumented: its leaks
# are suppressed.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
TSAN_TESTS = faults_test network_test packet_stream_test queue_test r_console_test r_interrupt_test r_output_test r_requests_test r_startup_test
space := $(subst x, ,x)

test-sanitizers: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLM_SANITIZE=address
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOLM_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target quolmd $(TSAN_TESTS)
	cd $(BUILD)-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

bench-build: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQUOLM_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

bench: bench-build
	cd $(BUILD)-bench/bench && ctest --output-on-failure --verbose

# Minutes of random clients against one quolmd; nothing may be lost. SOAK_CLIENTS and
# SOAK_SEED may be set in the environment.
SOAK_SECONDS ?= 300
soak: bench-build
	$(BUILD)-bench/bench/soak $(SOAK_SECONDS)

# ---- Fuzzing: the libFuzzer targets of tests/fuzz, built with clang in $(BUILD)-fuzz ----
# Each target runs for the given seconds, all at once; `make test` runs the short form.
FUZZ_SECONDS ?= 600
FUZZ_SHORT_SECONDS ?= 45

.PHONY: fuzz fuzz-short

define fuzz_run
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DQUOLM_FUZZ=ON -DBUILD_TESTING=OFF -DQUOLM_FUZZ_SECONDS=$(1)
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	cd $(BUILD)-fuzz/tests/fuzz && ctest --output-on-failure -j $(JOBS)
endef

fuzz: deps
	$(call fuzz_run,$(FUZZ_SECONDS))

fuzz-short: deps
	$(call fuzz_run,$(FUZZ_SHORT_SECONDS))

clean:
	rm -rf $(BUILD) $(BUILD)-* $(WIN64_BUILD) $(WIN32_BUILD)
