/*
 * Finds the config, cache and home directories from environment variables in a fixed order of
 * precedence, with a final fallback for each, so every call yields some path.
 */
#include "core/dirs.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick::core {

static std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::filesystem::path home_dir() {
    if (auto home = env_value("HOME"))
        return *home;
    if (auto profile = env_value("USERPROFILE"))
        return *profile;
    // With neither variable set, the result is relative, so both derived directories land under
    // the working directory.
    return ".";
}

std::filesystem::path config_dir() {
    if (auto dir = env_value("TARNWICK_CONFIG_DIR"))
        return *dir;
    if (auto xdg = env_value("XDG_CONFIG_HOME"))
        return std::filesystem::path(*xdg) / "tarnwick" / "native";
    return home_dir() / ".config" / "tarnwick" / "native";
}

std::filesystem::path cache_dir() {
    if (auto dir = env_value("TARNWICK_CACHE_DIR"))
        return *dir;
    if (auto xdg = env_value("XDG_CACHE_HOME"))
        return std::filesystem::path(*xdg) / "tarnwick";
    return home_dir() / ".cache" / "tarnwick";
}

} // namespace tarnwick::core
