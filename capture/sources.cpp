#include "capture/sources.h"

#include "capture/x11/display.h"

#include <algorithm>
#include <cstdlib>

namespace tarnwick::capture {

static bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_x11_session(const EnvLookup& lookup) {
    if (lookup("WAYLAND_DISPLAY"))
        return false;
    if (auto type = lookup("XDG_SESSION_TYPE"); type && equals_ignoring_ascii_case(*type, "wayland"))
        return false;
    return lookup("DISPLAY").has_value();
}

bool is_x11_session() {
    return is_x11_session([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

std::optional<uint32_t> parse_source_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<SourceRef> parse_source_id(std::string_view id) {
    size_t colon = id.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto number = parse_source_number(id.substr(colon + 1));
    if (!number)
        return std::nullopt;
    std::string_view kind = id.substr(0, colon);
    if (kind == "window")
        return SourceRef{SourceKind::Window, *number};
    if (kind == "screen")
        return SourceRef{SourceKind::Screen, *number};
    return std::nullopt;
}

std::optional<SourceRef> resolve_source(std::string_view id) {
    auto source = parse_source_id(id);
    if (!source)
        return std::nullopt;
    auto listed = source->kind == SourceKind::Window ? x11::window_list() : x11::monitor_list();
    if (!listed || std::ranges::find(*listed, source->id) == listed->end())
        return std::nullopt;
    return source;
}

} // namespace tarnwick::capture
