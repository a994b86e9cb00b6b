#pragma once

#include "capture/picture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What can be shared: the screens and windows of this X11 session, their thumbnails, and the way
// back from a source id to a screen or a window. Nothing is remembered between calls.
namespace tarnwick::capture {

enum class SourceKind { Screen, Window };

// A screen ("screen:" + monitor id) or a window ("window:" + window id).
struct SourceRef {
    SourceKind kind = SourceKind::Screen;
    uint32_t id = 0;
    bool operator==(const SourceRef&) const = default;
};

// Whether this is an X11 session in which our own capture works (WAYLAND_DISPLAY absent,
// XDG_SESSION_TYPE not "wayland" in any case, DISPLAY present).
bool is_x11_session();
// The same rule over another environment; `lookup` gives a variable's value or nothing.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
bool is_x11_session(const EnvLookup& lookup);

// An unsigned 32-bit decimal number: an optional "+", then one or more digits, no overflow.
std::optional<uint32_t> parse_source_number(std::string_view text);

// The kind and number of a source id, without asking whether such a source exists now.
std::optional<SourceRef> parse_source_id(std::string_view id);

// The source that `id` names, when that monitor or window is listed now. Thread-safe.
std::optional<SourceRef> resolve_source(std::string_view id);

} // namespace tarnwick::capture
