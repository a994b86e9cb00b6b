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

// What becomes of a settings.json that loading did not use, at the next save.
enum class AtNextSave {
    KeptAsBad,   // moved to "settings.json.bad" beside it, replacing an older one
    LeftInPlace, // a directory, a device or a FIFO: left where it is, and saves fail while it is
    Unreachable, // the folder can't be reached (a regular file in its path, no permission)
};

// A settings.json that is there but was not used.
struct RefusedSettings {
    std::string reason; // "wrong type for zoom", "a directory", "cannot read …: Permission denied", …
    AtNextSave at_next_save = AtNextSave::KeptAsBad;
};

struct LoadedSettings {
    Settings settings;
    std::optional<RefusedSettings> refused; // nothing for a good file and for a missing one
};

// Reads config_dir()/settings.json. Never fails and never writes: a missing, unreadable or
// malformed file (one bad value, a duplicated field), a directory or a device gives all defaults,
// and `refused` says why unless the file is simply missing. The origin is always replaced by the
// built-in one. Start-up runs it before the logger exists, so it logs nothing itself.
LoadedSettings load_settings_file();
// The same, without the reason.
Settings load_settings();

// The one warning about a refused file: "settings.json was not used (…); starting from the
// defaults", and what the next save does with it.
std::string not_used_message(const RefusedSettings& refused);

// Writes the whole record to config_dir()/settings.json through "settings.tmp.<pid>", this
// process's own temporary, flushed to disk and renamed over the old file, so an interrupted save
// leaves either the old or the new file, and instances saving side by side each leave a whole
// one. Temporaries of processes that are gone (and an old "settings.tmp") are removed after a save.
// A settings.json that loading would refuse is first moved to "settings.json.bad", so its bytes
// survive; a directory or a device there is left alone and the save fails. On failure the old
// file stays and the error says which step failed. Main thread only.
Result<> save_settings(const Settings& settings);

// The pure halves of the two above, for tests and tools. parse_settings takes strict JSON (an
// object keyed by field names, or an array of the fields in order) and keeps the file's origin.
Result<Settings> parse_settings(std::string_view bytes);
// The file's text: pretty JSON, two-blank indentation, no line break after the closing brace.
std::string serialize_settings(const Settings& settings);

} // namespace tarnwick::core
