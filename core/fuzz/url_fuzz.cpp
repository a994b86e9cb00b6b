// libFuzzer entry point for the URL parser and the deep-link rules.
#include "core/fuzz/url_invariants.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto broken = tarnwick::core::url::fuzz::check(input)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
