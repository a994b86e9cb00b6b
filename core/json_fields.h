#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading members of JSON that comes from outside (pages, rich-presence clients): a member that is
// missing or of another JSON type reads as absent, never as an exception.
namespace tarnwick::core {

// `key` of `object` without inserting it; null when missing.
inline const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// A JSON integer (no fraction, no exponent) that is zero or more.
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The member's text, or nothing when it is missing or not a text.
inline std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

// True only for the JSON value true.
inline bool is_true(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

} // namespace tarnwick::core
