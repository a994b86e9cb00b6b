#pragma once

#include <array>
#include <string>
#include <string_view>

// The name rules that game matching and streaming-tool detection share.
namespace tarnwick::core::games {

// `text` (UTF-8) with every character replaced by its full Unicode lower-case mapping.
std::string unicode_lower(std::string_view text);

// The form in which executable names and paths are compared: Unicode lower case, every backslash
// turned into a slash.
std::string normalise_name(std::string_view text);

// The part after the last slash (the whole text when it has none).
std::string_view after_last_slash(std::string_view path);

// File names of the Java launcher programs.
inline constexpr std::array<std::string_view, 4> JAVA_NAMES = {"java", "javaw", "java.exe", "javaw.exe"};
bool is_java_name(std::string_view file_name);

// Game launchers, stores and their helpers: a program of one of these (lower-case) file names is
// never a game.
bool is_launcher_name(std::string_view file_name);

} // namespace tarnwick::core::games
