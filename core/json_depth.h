#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnwick::core {

// Copying or writing out a JSON value recurses once per level, so a value from a page or a
// socket with thousands of nested brackets could overrun a thread's stack. Values nested deeper
// than this are refused before anything recurses over them.
inline constexpr int MAX_JSON_DEPTH = 64;

// Strict JSON (the empty text is not) nested at most MAX_JSON_DEPTH levels.
Result<nlohmann::json> parse_json_bounded(std::string_view text);

} // namespace tarnwick::core
