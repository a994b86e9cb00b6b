/*
 * Rebuilds a client's activity from scratch. Accepted text is trimmed and length-capped, times
 * become milliseconds, party sizes are bounded, and at most two http(s) buttons are kept. An
 * invalid field is left out rather than refusing the whole activity. normalize_activity always
 * sets application_id, type and flags, then adds timestamps, assets and party only when each has
 * at least one valid key. Button labels and URLs are written to two parallel arrays, "buttons" and
 * "metadata.button_urls".
 */
#include "core/rpc/activity.h"

#include "core/json_fields.h"
#include "core/url/url.h"
#include "core/utf8.h"

#include <cmath>
#include <limits>

using nlohmann::json;

namespace tarnwick::core::rpc {

static constexpr std::size_t TEXT_LIMIT = 128;
static constexpr std::size_t IMAGE_LIMIT = 300;
static constexpr std::size_t LABEL_LIMIT = 32;
static constexpr std::size_t URL_BYTE_LIMIT = 512;
static constexpr std::size_t MAX_BUTTONS = 2;
static constexpr double SECONDS_BELOW = 1e11;
static constexpr std::uint64_t PARTY_SIZE_BELOW = 1000000;

std::optional<std::string> clean_text(const json& value, std::size_t limit) {
    if (!value.is_string())
        return std::nullopt;
    auto trimmed = trim_white_space(value.get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    // The limit counts code points of the trimmed text, not bytes.
    return std::string(first_code_points(trimmed, limit));
}

std::optional<std::uint64_t> timestamp_ms(const json& value) {
    if (!value.is_number())
        return std::nullopt;
    double number = value.get<double>();
    if (!std::isfinite(number) || number <= 0)
        return std::nullopt;
    // 1.7e9 is below the threshold and becomes 1.7e12 ms; 1.7e12 is already above it and is kept
    // as milliseconds.
    if (number < SECONDS_BELOW)
        number *= 1000;
    number = std::round(number);
    // 2^64 is exact as a double; anything at or above it saturates.
    if (number >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
}

// The serialisation of an absolute http or https URL; none for other URLs.
static std::optional<std::string> serialize_web_link(std::string_view text) {
    auto url = url::Url::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
        return std::nullopt;
    return url->href();
}

static bool is_non_empty_object(const json& value) {
    return value.is_object() && !value.empty();
}

std::optional<std::pair<std::string, std::string>> parse_button(const json& element) {
    if (!is_non_empty_object(element))
        return std::nullopt;
    auto label = clean_text(member(element, "label"), LABEL_LIMIT);
    if (!label)
        return std::nullopt;
    const json& url_value = member(element, "url");
    // The byte length of the raw text is checked before parsing, so text over 512 bytes is refused
    // even if its serialisation would be shorter.
    if (!url_value.is_string() || url_value.get_ref<const std::string&>().size() > URL_BYTE_LIMIT)
        return std::nullopt;
    auto url = serialize_web_link(url_value.get_ref<const std::string&>());
    if (!url)
        return std::nullopt;
    return std::pair{std::move(*label), std::move(*url)};
}

// Activity types the page shows as such; every other input becomes 0 ("playing").
static std::uint64_t activity_type(const json& value) {
    auto type = non_negative_integer(value);
    // Types 2, 3 and 5 pass through. Type 1, type 4, any larger or negative number and any
    // non-integer all become 0.
    if (type == 2u || type == 3u || type == 5u)
        return *type;
    return 0;
}

static void set_text(json& out, const json& in, std::string_view key, std::size_t limit) {
    if (auto text = clean_text(member(in, key), limit))
        out[std::string(key)] = std::move(*text);
}

static std::optional<json> timestamps(const json& in) {
    if (!in.is_object())
        return std::nullopt;
    json out = json::object();
    for (std::string_view key : {"start", "end"})
        if (auto ms = timestamp_ms(member(in, key)))
            out[std::string(key)] = *ms;
    // An empty result is omitted, so "timestamps" appears only with a valid start or end.
    return out.empty() ? std::nullopt : std::optional(out);
}

static std::optional<json> assets(const json& in) {
    if (!in.is_object())
        return std::nullopt;
    json out = json::object();
    set_text(out, in, "large_image", IMAGE_LIMIT);
    set_text(out, in, "small_image", IMAGE_LIMIT);
    set_text(out, in, "large_text", TEXT_LIMIT);
    set_text(out, in, "small_text", TEXT_LIMIT);
    return out.empty() ? std::nullopt : std::optional(out);
}

static bool is_party_size(const json& size) {
    if (!size.is_array() || size.size() != 2)
        return false;
    auto current = non_negative_integer(size[0]);
    auto maximum = non_negative_integer(size[1]);
    // For example, [3,5] and [5,5] are kept, while [6,5] and [1,1000000] are dropped.
    return current && maximum && *current <= *maximum && *maximum < PARTY_SIZE_BELOW;
}

static std::optional<json> party(const json& in) {
    if (!in.is_object())
        return std::nullopt;
    json out = json::object();
    set_text(out, in, "id", TEXT_LIMIT);
    if (const json& size = member(in, "size"); is_party_size(size))
        out["size"] = json::array({size[0].get<std::uint64_t>(), size[1].get<std::uint64_t>()});
    return out.empty() ? std::nullopt : std::optional(out);
}

static void set_buttons(json& out, const json& in) {
    if (!in.is_array())
        return;
    json labels = json::array();
    json urls = json::array();
    // Only the first two elements are examined. An invalid one is skipped without pulling in a
    // third, so [bad, good, good] yields one button.
    for (std::size_t i = 0; i < std::min(in.size(), MAX_BUTTONS); ++i) {
        auto button = parse_button(in[i]);
        if (!button)
            continue;
        labels.push_back(std::move(button->first));
        urls.push_back(std::move(button->second));
    }
    // With no valid button, neither "buttons" nor "metadata" is written.
    if (labels.empty())
        return;
    out["buttons"] = std::move(labels);
    out["metadata"] = json{{"button_urls", std::move(urls)}};
}

std::optional<json> normalize_activity(const json& activity, std::string_view client_id) {
    if (!activity.is_object())
        return std::nullopt;
    json out = json::object();
    // The ID comes from the handshake, never from the activity.
    out["application_id"] = std::string(client_id);
    out["type"] = activity_type(member(activity, "type"));
    const json& instance = member(activity, "instance");
    // Only the JSON boolean true sets flag 1; the string "true" or the number 1 gives 0.
    out["flags"] = instance.is_boolean() && instance.get<bool>() ? 1 : 0;
    for (std::string_view key : {"name", "details", "state"})
        set_text(out, activity, key, TEXT_LIMIT);
    // Only the values 0, 1 and 2 are kept.
    if (auto display = non_negative_integer(member(activity, "status_display_type")); display && *display < 3)
        out["status_display_type"] = *display;
    if (auto value = timestamps(member(activity, "timestamps")))
        out["timestamps"] = std::move(*value);
    if (auto value = assets(member(activity, "assets")))
        out["assets"] = std::move(*value);
    if (auto value = party(member(activity, "party")))
        out["party"] = std::move(*value);
    set_buttons(out, member(activity, "buttons"));
    return out;
}

} // namespace tarnwick::core::rpc
