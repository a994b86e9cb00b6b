#pragma once

#include "core/build_config.h"
#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// The main window's last geometry, in logical pixels.
struct WindowGeometry {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    bool operator==(const WindowGeometry&) const = default;
};

// The user's settings. Owned by the main thread; other threads get copies of what they need.
// The members stand in the order of the file and of its array form.
struct Settings {
    // Always the built-in origin once loaded: the file's value never takes effect.
    std::string origin = std::string(build_config::origin());
    bool start_minimized = false;
    double zoom = 1.0;
    bool native_title_bar = false;
    bool noise_suppression = true;
    bool minimize_to_tray = true;
    bool check_updates = true;
    std::optional<WindowGeometry> window;
    bool maximized = false;
    uint32_t share_height = 720;
    uint32_t share_fps = 30;
    bool share_audio = false;
    bool share_chosen = false;
    // Kept as read and written back; nothing else uses them.
    std::optional<std::string> last_guild;
    std::optional<std::string> last_channel;

    bool operator==(const Settings&) const = default;
};

// Reads config_dir()/settings.json. Never fails and never writes: a missing, unreadable or
// malformed file (one bad value, a duplicated field) gives all defaults. The origin is always
// replaced by the built-in one.
Settings load_settings();

// Writes the whole record to config_dir()/settings.json through "settings.tmp", flushed to disk
// and renamed over the old file, so an interrupted save leaves either the old or the new file.
// Failures are dropped silently. Main thread only.
// Writes the whole record through "settings.tmp" and a rename; on failure the old file stays and
// the error says which step failed.
Result<> save_settings(const Settings& settings);

// The pure halves of the two above, for tests and tools. parse_settings takes strict JSON (an
// object keyed by field names, or an array of the fields in order) and keeps the file's origin.
Result<Settings> parse_settings(std::string_view bytes);
// The file's text: pretty JSON, two-blank indentation, no line break after the closing brace.
std::string serialize_settings(const Settings& settings);

} // namespace tarnwick::core
