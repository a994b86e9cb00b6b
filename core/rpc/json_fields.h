#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Reading fields of a client's JSON the way the protocol counts them.
namespace tarnwick::core::rpc {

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

} // namespace tarnwick::core::rpc
