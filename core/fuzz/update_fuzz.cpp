// libFuzzer target over the update information reader and the version rules.
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTARNWICK_BUILD_SHELL=OFF
//   -DTARNWICK_BUILD_BENCH=OFF && ninja -C build-fuzz update_fuzz && build-fuzz/core/update_fuzz
//   -max_total_time=60
#include "core/fuzz/update_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::core::update::fuzz::run_update_fuzz_input({data, size});
    return 0;
}
