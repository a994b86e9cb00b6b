#pragma once

#include <cstdlib>
#include <string_view>

namespace tarnwick::core {

// A switch in the environment is on only when its value is exactly "1": "01", "1 ", "true" and
// an empty value are off. Reads the environment anew on every call.
inline bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string_view(value) == "1";
}

} // namespace tarnwick::core
