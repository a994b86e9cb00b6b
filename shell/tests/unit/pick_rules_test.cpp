/*
 * Checks the rules around the screen-share picker. They cover whether the shell's own picker is
 * used, the quality the picker starts from, and how the picker's prefs message is read. They also
 * cover the JSON object the picker starts with, how a pick becomes a stream request and an
 * announced size, and the answers sent back to the page. Most values are clamped when they are in
 * range in type, or else fall back to a default.
 */
#include "shell/share/pick_rules.h"

#include <gtest/gtest.h>
#include <map>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// The own picker is used only when DISPLAY is set, WAYLAND_DISPLAY is not, and
// TARNWICK_SYSTEM_PICKER is not exactly "1". Values such as "true", "" or "1 " do not switch it
// off.
TEST(UseOwnPicker, NeedsX11AndNoSystemPickerSwitch) {
    using Env = std::map<std::string, std::string>;
    const std::pair<Env, bool> cases[] = {
        {{{"DISPLAY", ":0"}}, true},
        {{{"DISPLAY", ":0"}, {"TARNWICK_SYSTEM_PICKER", "1"}}, false},
        {{{"DISPLAY", ":0"}, {"TARNWICK_SYSTEM_PICKER", "0"}}, true},
        {{{"DISPLAY", ":0"}, {"TARNWICK_SYSTEM_PICKER", "true"}}, true},
        {{{"DISPLAY", ":0"}, {"TARNWICK_SYSTEM_PICKER", ""}}, true},
        {{{"DISPLAY", ":0"}, {"TARNWICK_SYSTEM_PICKER", "1 "}}, true},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{}, false},
    };
    for (const auto& [env, expected] : cases) {
        // Stands in for the environment, giving nothing for a variable that is absent.
        auto lookup = [&env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(use_own_picker(lookup), expected) << json(env).dump();
    }
}

// Unless the person chose, an integer height is clamped to 360..2160 and fps to 5..60, and a
// boolean audio replaces the saved audio. A fractional, negative, oversized or string value is
// ignored, so -1 keeps 1080 rather than clamping to 360. When chosen is set, the saved values win
// completely.
TEST(InitialPreferences, ClampsTheAskedQualityUnlessThePersonChose) {
    const SharePreferences saved{.height = 1080, .fps = 15, .audio = true, .chosen = false};
    struct Case {
        const char* message;
        bool chosen;
        SharePreferences expected;
    };
    const Case cases[] = {
        {R"({"quality":{"height":100,"fps":1}})", false, {360, 5, true, false}},
        {R"({"quality":{"height":4000,"fps":120,"audio":false}})", false, {2160, 60, false, false}},
        {R"({"quality":{"height":720.5,"fps":30}})", false, {1080, 30, true, false}},
        {R"({"quality":{"height":-1}})", false, {1080, 15, true, false}},
        {R"({"quality":{"height":"720","audio":"no"}})", false, {1080, 15, true, false}},
        {R"({"quality":{"height":18446744073709551616}})", false, {1080, 15, true, false}},
        {R"({})", false, {1080, 15, true, false}},
        {R"({"quality":{"height":480,"fps":60,"audio":false}})", true, {1080, 15, true, true}},
    };
    for (const auto& [text, chosen, expected] : cases) {
        json body = json::parse(text);
        body["type"] = "capture:pick";
        auto message = parse_main_page_message(body);
        ASSERT_TRUE(message) << text;
        SharePreferences start = saved;
        start.chosen = chosen;
        EXPECT_EQ(initial_preferences(start, std::get<page::CapturePick>(*message).quality), expected)
            << text;
    }
}

// The defaults are 720, 30 and no audio, and the result is always marked chosen. A fps of 0 clamps
// to 5, but -30 falls back to 30. A height of 1080.0 is not an integer, so it gives 720, and audio
// 1 is not a boolean, so it gives false.
TEST(PreferencesFromMessage, ClampsAndDefaultsEachValue) {
    const std::pair<const char*, SharePreferences> cases[] = {
        {R"({"type":"prefs","height":100,"fps":7})", {360, 7, false, true}},
        {R"({"type":"prefs","fps":"30"})", {720, 30, false, true}},
        {R"({"type":"prefs","height":5000,"fps":0,"audio":true})", {2160, 5, true, true}},
        {R"({"type":"prefs","height":1080.0,"fps":-30,"audio":1})", {720, 30, false, true}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(preferences_from_message(json::parse(text)), expected) << text;
}

// The keys come out sorted and with no spaces. audioSupported is false and platform is "linux" in
// both cases, and default preferences give 720, 30 and no audio.
TEST(PickerInitialObject, IsCompactWithKeysInOrder) {
    EXPECT_EQ(
        picker_initial_object({{"cam-1", "Front \"HD\""}}, {1080, 60, true, false}, true),
        R"({"audioSupported":false,"devices":[{"id":"cam-1","label":"Front \"HD\""}],"platform":"linux",)"
        R"("prefs":{"audio":true,"fps":60,"height":1080},"requestedAudio":true})");
    EXPECT_EQ(picker_initial_object({}, {}, false),
              R"({"audioSupported":false,"devices":[],"platform":"linux",)"
              R"("prefs":{"audio":false,"fps":30,"height":720},"requestedAudio":false})");
}

// max_width is height*16/9, so 1080 gives 1920 and 2160 gives 3840. quality is 85 up to 1080 and
// 80 above it. The announced size fits the source inside that box without enlarging it, so
// 2560x1440 into 1920x1080 gives 1920x1080. A source size that is missing or out of range is
// treated as 1280x720, and 1280x720 fitted into a 640x360 box gives 640x360. Audio is never
// requested.
TEST(StreamPick, RegistersTheLargestSizeAndAnnouncesTheFittedSource) {
    struct Case {
        const char* pick;
        capture::StreamRequest request;
        capture::Size size;
    };
    const Case cases[] = {
        {R"({"id":"screen:1","height":1080,"fps":30,"sourceWidth":2560,"sourceHeight":1440})",
         {"screen:1", 1920, 1080, 30, 85, false},
         {1920, 1080}},
        {R"({"id":"screen:1","height":1440,"fps":30,"sourceWidth":2560,"sourceHeight":1440})",
         {"screen:1", 2560, 1440, 30, 80, false},
         {2560, 1440}},
        {R"({"id":"window:9","height":2160,"fps":60,"sourceWidth":1920,"sourceHeight":1080})",
         {"window:9", 3840, 2160, 60, 80, false},
         {1920, 1080}}, // never enlarged
        {R"({"id":"screen:1","height":1080,"fps":30})", {"screen:1", 1920, 1080, 30, 85, false}, {1280, 720}},
        {R"({"id":5,"height":100,"fps":200,"sourceWidth":4294967296,"sourceHeight":-1})",
         {"", 640, 360, 60, 85, false},
         {640, 360}},
        {R"({"audio":true})", {"", 1280, 720, 30, 85, false}, {1280, 720}}, // never with sound
    };
    for (const auto& [text, request, size] : cases) {
        StreamPick got = stream_pick(read_pick(json::parse(text)));
        EXPECT_EQ(got.request.source_id, request.source_id) << text;
        EXPECT_EQ(got.request.max_width, request.max_width) << text;
        EXPECT_EQ(got.request.max_height, request.max_height) << text;
        EXPECT_EQ(got.request.fps, request.fps) << text;
        EXPECT_EQ(got.request.quality, request.quality) << text;
        EXPECT_FALSE(got.request.audio) << text;
        EXPECT_EQ(got.size, size) << text;
    }
}

// Keys come out in sorted order. The stream answer takes its width and height from the size, and
// the device answer gives fps 30 when none is given.
TEST(PickAnswers, CarrySortedKeys) {
    PickChoice choice =
        read_pick(json::parse(R"({"kind":"screen","id":"screen:1","name":"Screen 1","fps":30})"));
    EXPECT_EQ(
        stream_answer(choice, {1280, 720}, 4321, "ab12").dump(),
        R"({"audio":false,"fps":30,"height":720,"kind":"screen","name":"Screen 1","ok":true,"port":4321,)"
        R"("ticket":"ab12","width":1280})");
    EXPECT_EQ(device_answer(read_pick(json::parse(R"({"kind":"device","id":"cam","height":1440})"))).dump(),
              R"({"device":"cam","fps":30,"height":1440,"ok":true})");
    EXPECT_EQ(failed_answer("busy").dump(), R"({"ok":false,"reason":"busy"})");
    EXPECT_EQ(fallback_answer().dump(), R"({"fallback":true})");
}

} // namespace
} // namespace tarnwick::shell
