#include "shell/webview/web_process_env.h"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tarnwick::shell::webview {

static constexpr std::string_view PINNED = "glibc.malloc.mmap_threshold=33554432:"
                                           "glibc.malloc.trim_threshold=67108864";
static constexpr std::array<std::string_view, 2> PINNED_NAMES = {"glibc.malloc.mmap_threshold",
                                                                 "glibc.malloc.trim_threshold"};

static bool sets_a_pinned_name(std::string_view tunables) {
    while (!tunables.empty()) {
        auto end = tunables.find(':');
        std::string_view item = tunables.substr(0, end);
        std::string_view name = item.substr(0, item.find('='));
        for (auto pinned : PINNED_NAMES)
            if (name == pinned)
                return true;
        if (end == std::string_view::npos)
            break;
        tunables.remove_prefix(end + 1);
    }
    return false;
}

std::string web_process_tunables(const char* current) {
    std::string_view given = current ? current : "";
    if (given.empty())
        return std::string(PINNED);
    if (sets_a_pinned_name(given))
        return std::string(given);
    return std::string(given) + ":" + std::string(PINNED);
}

void prepare_web_process_environment() {
    std::string value = web_process_tunables(std::getenv("GLIBC_TUNABLES"));
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
}

} // namespace tarnwick::shell::webview
