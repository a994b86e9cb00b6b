/*
 * Keeps the screen-share pick rules as pure functions: clamping heights and frame rates, merging
 * saved preferences with the page's asked quality, building the picker's initial JSON, reading
 * "prefs" and "pick" messages, and turning a pick into a stream request and the answers sent on
 * "capture". Members are read through the core member helpers, so a member that is missing or has
 * the wrong type falls back to the defaults set here.
 */
#include "shell/share/pick_rules.h"

#include "core/env.h"
#include "core/json_fields.h"

#include <algorithm>
#include <limits>

namespace tarnwick::shell {

using nlohmann::json;
using nlohmann::ordered_json;

bool use_own_picker(const capture::EnvLookup& env) {
    // Only the exact text "1" selects the system picker; values such as "true" or "0" keep the own
    // picker on X11.
    return capture::is_x11_session(env) && env("TARNWICK_SYSTEM_PICKER") != "1";
}

bool use_own_picker() {
    return capture::is_x11_session() && !core::env_is_one("TARNWICK_SYSTEM_PICKER");
}

std::uint32_t share_height(std::uint64_t height) {
    // For example, 4320 becomes 2160 and 0 becomes 360. The clamp runs in 64 bits before the cast,
    // so no input can overflow the 32-bit result.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 360, 2160));
}

std::uint32_t share_fps(std::uint64_t fps) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fps, 5, 60));
}

SharePreferences initial_preferences(const SharePreferences& saved,
                                     const std::optional<page::CaptureQuality>& quality) {
    // Once the person has saved a choice, the page's asked quality is ignored. With no quality at
    // all, the saved values come back unchanged.
    if (saved.chosen || !quality)
        return saved;
    SharePreferences prefs = saved;
    // Each member is optional and clamped on its own. For example, a quality holding only fps 120
    // gives fps 60 and keeps the saved height and audio.
    if (quality->height)
        prefs.height = share_height(*quality->height);
    if (quality->fps)
        prefs.fps = share_fps(*quality->fps);
    if (quality->audio)
        prefs.audio = *quality->audio;
    return prefs;
}

static std::optional<bool> bool_member(const json& message, std::string_view key) {
    const json& value = core::member(message, key);
    // Only a real JSON boolean counts; a string "true" or the number 1 gives nullopt.
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

static std::uint32_t height_member(const json& message) {
    auto height = core::non_negative_integer(core::member(message, "height"));
    // When no non-negative integer is found, the default 720 is used without clamping; a height
    // that is present is clamped, so 100 gives 360.
    return height ? share_height(*height) : 720;
}

static std::uint32_t fps_member(const json& message) {
    auto fps = core::non_negative_integer(core::member(message, "fps"));
    return fps ? share_fps(*fps) : 30;
}

static std::optional<std::uint32_t> u32_member(const json& message, std::string_view key) {
    auto value = core::non_negative_integer(core::member(message, key));
    // A value above 4294967295 counts as absent rather than being truncated, so the caller's
    // default applies.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

SharePreferences preferences_from_message(const json& message) {
    return {
        .height = height_member(message),
        .fps = fps_member(message),
        .audio = bool_member(message, "audio").value_or(false),
        .chosen = true,
    };
}

std::string picker_initial_object(const std::vector<page::CaptureDevice>& cameras,
                                  const SharePreferences& prefs, bool requested_audio) {
    ordered_json devices = ordered_json::array();
    for (const auto& camera : cameras)
        devices.push_back(ordered_json{{"id", camera.id}, {"label", camera.label}});
    ordered_json object;
    object["audioSupported"] = false; // no sound capture on this system
    object["devices"] = std::move(devices);
    object["platform"] = "linux";
    object["prefs"] = ordered_json{{"audio", prefs.audio}, {"fps", prefs.fps}, {"height", prefs.height}};
    object["requestedAudio"] = requested_audio;
    // An indent of -1 gives compact output. The replace handler swaps invalid UTF-8, for example
    // in camera labels, for the replacement character instead of throwing. ordered_json keeps the
    // insertion order written above.
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

PickChoice read_pick(const json& message) {
    return {
        .kind = core::text_member(message, "kind").value_or(""),
        .id = core::text_member(message, "id").value_or(""),
        .name = core::text_member(message, "name").value_or(""),
        .height = height_member(message),
        .fps = fps_member(message),
        .source_width = u32_member(message, "sourceWidth").value_or(1280),
        .source_height = u32_member(message, "sourceHeight").value_or(720),
    };
}

StreamPick stream_pick(const PickChoice& choice) {
    // The width follows 16:9 with integer division that rounds down: 720 gives 1280, 1080 gives
    // 1920, and 721 gives 11536 / 9 = 1281. Heights are already clamped to at most 2160, so the
    // product stays far from overflowing.
    std::uint32_t largest_width = choice.height * 16 / 9;
    return {
        .request =
            {
                .source_id = choice.id,
                .max_width = largest_width,
                .max_height = choice.height,
                .fps = choice.fps,
                .quality = static_cast<std::uint8_t>(choice.height <= 1080 ? 85 : 80),
                .audio = false,
            },
        .size = capture::fit_size(choice.source_width, choice.source_height, largest_width, choice.height),
    };
}

json failed_answer(std::string_view reason) {
    return {{"ok", false}, {"reason", reason}};
}

json fallback_answer() {
    return {{"fallback", true}};
}

json device_answer(const PickChoice& choice) {
    return {{"device", choice.id}, {"fps", choice.fps}, {"height", choice.height}, {"ok", true}};
}

json stream_answer(const PickChoice& choice, capture::Size size, std::uint16_t port,
                   const std::string& ticket) {
    // The announced width and height are the fitted size, not the height that was asked for. Audio
    // is always false in this answer.
    return {
        {"audio", false},      {"fps", choice.fps},   {"height", size.height},
        {"kind", choice.kind}, {"name", choice.name}, {"ok", true},
        {"port", port},        {"ticket", ticket},    {"width", size.width},
    };
}

} // namespace tarnwick::shell
