#pragma once

#include "core/error.h"

#include <filesystem>
#include <string>
#include <string_view>

// Start with the session: a desktop entry in the user's autostart directory that runs the
// program with "--hidden". The entry file is the whole state; every call looks at the file
// system again, so the functions may be called from any thread.
namespace tarnwick::core {

enum class AutostartSwitch { Off, On };

// False in a Flatpak install (FLATPAK_ID set, even empty, or /.flatpak-info present).
bool autostart_supported();

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart, else ./.config/autostart, joined with
// "<app id>.desktop". TARNWICK_CONFIG_DIR does not move it.
std::filesystem::path autostart_file();

// Supported, and the entry file exists (a dangling symbolic link reads as off).
bool autostart_enabled();

// Writes the entry (with the AppImage's path when APPIMAGE is set, else the running executable's)
// or removes it; removing a missing entry succeeds. The error holds the system's message.
Result<void> set_autostart(AutostartSwitch state);

// The entry text for a program path: eight lines, each ending with a line feed.
std::string desktop_entry(std::string_view program_path);

} // namespace tarnwick::core
