#pragma once

#include "core/version.h"

#include <string_view>

// Values fixed when the program is built (CMake cache variables). An executable links either
// tarnwick_config or tarnwick_config_test; only the latter honours TARNWICK_TEST_ORIGIN.
namespace tarnwick::core::build_config {

// What the rich-presence READY dispatch tells clients about the service and its user.
inline constexpr std::string_view RPC_CDN_HOST = "cdn.tarnwick.chat";
inline constexpr std::string_view RPC_API_HOST = "api.tarnwick.chat";
inline constexpr std::string_view RPC_USER_ID = "1290000000000000001";

// The web app's origin as its ASCII serialisation, without a trailing slash.
std::string_view origin();
// "production" or "developer".
std::string_view update_channel();
// The application ID, the base name of the desktop entry.
std::string_view app_id();
// True in the test variant.
bool test_hooks();

} // namespace tarnwick::core::build_config
