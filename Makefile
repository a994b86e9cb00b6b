# make run   installs what the program needs, builds the program alone and starts it against the
#            built-in origin
# make test  installs what the tests need too, builds everything and runs every test (sanitizer
#            build included)
# make fuzz  builds the fuzz targets with clang and runs each for a short, bounded time
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

# cmake runs on every build: a changed CMAKE_FLAGS re-configures an existing folder, and an
# unchanged configuration costs a few seconds. A folder that `make run` configures first leaves out
# the tests and benchmarks, whose packages it does not install; `make test` turns them on, and
# warnings into errors. CMAKE_FLAGS comes last, so it overrides either.
RUN_FIRST_FLAGS = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DTARNWICK_BUILD_TESTS=OFF)
TEST_FLAGS = -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_BENCH=ON -DTARNWICK_WERROR=ON

.PHONY: all deps test-deps build run test test-asan fuzz bench clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --tests

# The program `tarnwick` and what it links, nothing else.
run: deps
	cmake -S . -B $(BUILD) -G Ninja $(RUN_FIRST_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick
	$(BUILD)/shell/tarnwick

build: test-deps
	cmake -S . -B $(BUILD) -G Ninja $(TEST_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build runs the library tests; the desktop tests run in the normal build, each in
# a desktop of its own (scripts/with-desktop). CTest's summary ends the output.
test-asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
	  $(TEST_FLAGS) -DTARNWICK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L unit -j $(JOBS) --output-on-failure --timeout 600

test: test-asan build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

# The libFuzzer targets (clang only), each run for FUZZ_SECONDS so that neither can rot unseen.
# A finding is written under $(FUZZ_BUILD) and fails the run.
fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTARNWICK_BUILD_SHELL=OFF -DTARNWICK_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target url_fuzz rpc_fuzz update_fuzz
	for target in url_fuzz rpc_fuzz update_fuzz; do \
	  $(FUZZ_BUILD)/core/$$target -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/$$target- \
	    || exit 1; \
	done

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
