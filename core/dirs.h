#pragma once

#include <filesystem>

// Where the program keeps its files. Nothing is cached: every call reads the environment anew,
// so the functions may be called from any thread and follow changes made by tests. A variable
// counts only when set and not empty; its bytes are used unchanged (a relative value stays
// relative to the working directory).
namespace tarnwick::core {

// TARNWICK_CONFIG_DIR as it stands, else $XDG_CONFIG_HOME/tarnwick/native, else
// <home>/.config/tarnwick/native. Holds settings.json, the games cache and the web view's data.
std::filesystem::path config_dir();

// TARNWICK_CACHE_DIR as it stands, else $XDG_CACHE_HOME/tarnwick, else <home>/.cache/tarnwick.
// Holds the logs, the error reports and the update downloads.
std::filesystem::path cache_dir();

// HOME, else USERPROFILE, else ".".
std::filesystem::path home_dir();

} // namespace tarnwick::core
