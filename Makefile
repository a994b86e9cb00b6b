# make run   installs the dependencies, builds and starts the program against the built-in origin
# make test  installs the dependencies, builds and runs every test (sanitizer build included)
# make fuzz  builds the fuzz targets with clang and runs each for a short, bounded time
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-unit test-asan fuzz bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
	  -DTARNWICK_BUILD_BENCH=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/shell/tarnwick

# The sanitizer build runs the library tests; the desktop tests run in the normal build, each in
# a desktop of its own (scripts/with-desktop). CTest's summary ends the output.
test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L unit -j $(JOBS) --output-on-failure --timeout 600

test: test-asan build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTARNWICK_BUILD_SHELL=OFF -DTARNWICK_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# The libFuzzer targets (clang only), each run for FUZZ_SECONDS so that neither can rot unseen.
# A finding is written under $(FUZZ_BUILD) and fails the run.
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target url_fuzz rpc_fuzz update_fuzz
	for target in url_fuzz rpc_fuzz update_fuzz; do \
	  $(FUZZ_BUILD)/core/$$target -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/$$target- \
	    || exit 1; \
	done

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
