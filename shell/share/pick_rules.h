#pragma once

#include "capture/frames.h"
#include "capture/service.h"
#include "capture/sources.h"
#include "shell/page/page_messages.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The pure rules of the pick flow: whether the own picker may be used, the preferences, the
// picker's initial object, and what a pick registers and answers.
namespace tarnwick::shell {

// X11, and TARNWICK_SYSTEM_PICKER not exactly "1". The bridge's "capture" flag uses it too.
bool use_own_picker();
bool use_own_picker(const capture::EnvLookup& env);

// The screen-share settings: the picture height, the frame rate, sound, and whether the person
// has saved them in the picker.
struct SharePreferences {
    std::uint32_t height = 720;
    std::uint32_t fps = 30;
    bool audio = false;
    bool chosen = false;
    bool operator==(const SharePreferences&) const = default;
};

// A height raised to 360 and lowered to 2160; a frame rate raised to 5 and lowered to 60.
std::uint32_t share_height(std::uint64_t height);
std::uint32_t share_fps(std::uint64_t fps);

// The preferences the picker starts from: the saved ones once chosen, else the page's asked
// quality member by member over the saved ones.
SharePreferences initial_preferences(const SharePreferences& saved,
                                     const std::optional<page::CaptureQuality>& quality);

// What a "prefs" message saves: height, frame rate and sound with their defaults, chosen.
SharePreferences preferences_from_message(const nlohmann::json& message);

// The compact {"audioSupported","devices","platform","prefs","requestedAudio"} given to the
// picker page before it loads.
std::string picker_initial_object(const std::vector<page::CaptureDevice>& cameras,
                                  const SharePreferences& prefs, bool requested_audio);

// The members of a "pick" message, with their defaults.
struct PickChoice {
    std::string kind; // "" when missing or not a text
    std::string id;
    std::string name;
    std::uint32_t height = 720;
    std::uint32_t fps = 30;
    std::uint32_t source_width = 1280;
    std::uint32_t source_height = 720;
};
PickChoice read_pick(const nlohmann::json& message);

// A picked screen or window: what is registered with the stream service, and the size the answer
// announces (the listed source fitted into the largest size, never enlarged).
struct StreamPick {
    capture::StreamRequest request;
    capture::Size size;
};
StreamPick stream_pick(const PickChoice& choice);

// The answers on the page channel "capture".
nlohmann::json failed_answer(std::string_view reason); // {"ok": false, "reason"}
nlohmann::json fallback_answer();
nlohmann::json device_answer(const PickChoice& choice);
nlohmann::json stream_answer(const PickChoice& choice, capture::Size size, std::uint16_t port,
                             const std::string& ticket);

} // namespace tarnwick::shell
