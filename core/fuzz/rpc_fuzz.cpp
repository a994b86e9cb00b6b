// libFuzzer target over the rich-presence frame reader, protocol and activity normalisation.
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTARNWICK_BUILD_SHELL=OFF
//   -DTARNWICK_BUILD_BENCH=OFF ninja -C build-fuzz rpc_fuzz && build-fuzz/core/rpc_fuzz -max_total_time=60
#include "core/fuzz/rpc_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::core::rpc::fuzz::run_rpc_fuzz_input({data, size});
    return 0;
}
