/*
 * Computes the GLIBC_TUNABLES value that the web engine's child processes inherit, pinning two
 * malloc thresholds unless the existing value already names either of them. Call
 * prepare_web_process_environment before any thread starts and before any web process is launched.
 */
#include "shell/webview/web_process_env.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace tarnwick::shell::webview {

namespace {

struct Tunable {
    std::string_view name, value;
};

constexpr std::array<Tunable, 2> PINNED = {{
    {"glibc.malloc.mmap_threshold", "33554432"},
    {"glibc.malloc.trim_threshold", "67108864"},
}};

// Walks the colon-separated items and compares each name before its '='. For example,
// "glibc.malloc.trim_threshold=1:x=2" matches on the first item, while "a=1" reaches npos and
// returns false.
bool sets_a_pinned_name(std::string_view tunables) {
    for (;;) {
        auto end = tunables.find(':');
        std::string_view item = tunables.substr(0, end);
        std::string_view name = item.substr(0, item.find('='));
        if (std::ranges::any_of(PINNED, [&](const Tunable& pinned) { return pinned.name == name; }))
            return true;
        if (end == std::string_view::npos)
            return false;
        tunables.remove_prefix(end + 1);
    }
}

} // namespace

// A null input gives "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864";
// "a=1" gives "a=1:" followed by that same text.
std::string web_process_tunables(const char* current) {
    std::string value = current ? current : "";
    // If either pinned name is already set, the value is returned unchanged, and the other pinned
    // name is not added.
    if (!value.empty() && sets_a_pinned_name(value))
        return value;
    for (const Tunable& pinned : PINNED) {
        if (!value.empty())
            value += ':';
        value.append(pinned.name).append("=").append(pinned.value);
    }
    return value;
}

void prepare_web_process_environment() {
    std::string value = web_process_tunables(std::getenv("GLIBC_TUNABLES"));
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
}

} // namespace tarnwick::shell::webview
