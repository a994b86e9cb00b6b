#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Turns the free-form activity of a rich-presence client into the fixed set of keys the page
// understands. Pure functions: no state, no I/O.
namespace tarnwick::core::rpc {

// A JSON string trimmed of Unicode white space at both ends and cut to `limit` code points;
// none for another JSON type or a text that is empty after trimming.
std::optional<std::string> clean_text(const nlohmann::json& value, std::size_t limit);

// A positive JSON number as milliseconds since the Unix epoch: values below 1e11 count as
// seconds. None for other types, zero, negative and non-finite values.
std::optional<std::uint64_t> timestamp_ms(const nlohmann::json& value);

// One element of "buttons" as its label and the serialisation of its http(s) URL.
std::optional<std::pair<std::string, std::string>> parse_button(const nlohmann::json& element);

// The normalised activity for a connection whose handshake gave `client_id`; none when the
// activity is not a JSON object.
std::optional<nlohmann::json> normalize_activity(const nlohmann::json& activity, std::string_view client_id);

} // namespace tarnwick::core::rpc
