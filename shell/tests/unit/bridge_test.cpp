/*
 * Checks the text the shell injects into pages: the bridge config literal, the bridge script with
 * its markers filled, the call that delivers an event to the page, and the banner script. The
 * tests compare exact strings, so key order, compact JSON and escaping are all pinned down.
 */
#include "shell/page/bridge.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// Keys come out sorted and without spaces. platform and version are the same in both outputs, and
// native_title_bar picks "native" or "overlay".
TEST(BridgeConfig, IsCompactWithKeysInOrder) {
    EXPECT_EQ(
        bridge_config_json(
            {.capture = true, .noise = false, .origin = "https://a.test", .native_title_bar = false}),
        R"({"capture":true,"noise":false,"origin":"https://a.test","platform":"linux","titlebar":"overlay","version":"3.0.0"})");
    EXPECT_EQ(
        bridge_config_json({.noise = true, .origin = "https://a.test", .native_title_bar = true}),
        R"({"capture":false,"noise":true,"origin":"https://a.test","platform":"linux","titlebar":"native","version":"3.0.0"})");
}

// Parts are spliced in before the config marker is replaced. That way a marker inside a part is
// filled too, so the media and titlebar parts each get the literal.
TEST(BridgeScript, FillsEveryMarkerPartsFirst) {
    BridgeConfig config{.origin = "https://a.test"};
    auto script = render_bridge_script(
        "a=__TARNWICK_CONFIG__;/*__TARNWICK_MEDIA__*/b=__TARNWICK_CONFIG__;/*__TARNWICK_TITLEBAR__*/",
        {.media = "m=__TARNWICK_CONFIG__;", .titlebar = "t=__TARNWICK_CONFIG__;"}, config);
    auto literal = bridge_config_json(config);
    EXPECT_EQ(script, "a=" + literal + ";m=" + literal + ";b=" + literal + ";t=" + literal + ";");

    // With these arguments the shipped script has no marker left and reports a native title bar.
    auto shipped = build_bridge_script("https://a.test", true, false);
    EXPECT_EQ(shipped.find("__TARNWICK_CONFIG__"), std::string::npos);
    EXPECT_EQ(shipped.find("__TARNWICK_TITLEBAR__"), std::string::npos);
    EXPECT_NE(shipped.find(R"("titlebar":"native")"), std::string::npos);
    // The shipped bridge carries its media part.
    EXPECT_EQ(shipped.find("/*__TARNWICK_MEDIA__*/"), std::string::npos);
    EXPECT_NE(shipped.find("tarnwick-share-dim"), std::string::npos);
    EXPECT_NE(shipped.find("tarnwick-window-controls"), std::string::npos);
}

TEST(PageEventScript, WritesChannelAndPayloadAsJson) {
    EXPECT_EQ(
        page_event_script("notification", json{{"id", "n1"}}),
        R"(window.__tarnwickDesktopReceive && window.__tarnwickDesktopReceive("notification", {"id":"n1"}))");
    // Both arguments go out as JSON strings. The quotes in the channel are escaped so they cannot
    // close the call early, and the invalid byte 0xff becomes U+FFFD.
    EXPECT_EQ(page_event_script("a\");alert(1);(\"", json("\xff")),
              "window.__tarnwickDesktopReceive && window.__tarnwickDesktopReceive("
              R"("a\");alert(1);(\"", ")"
              "\xEF\xBF\xBD"
              R"("))");
}

TEST(PageBannerScript, InsertsTextsAsLiteralsInOnePass) {
    // The label contains a marker name and still comes out as written. Filling every marker in one
    // pass keeps text inserted for one marker from being read as another.
    auto script =
        page_banner_script("__TARNWICK_BUTTON__ \"1.2\"", "Restart", json{{"type", "update:install"}});
    EXPECT_NE(script.find(R"(const label = "__TARNWICK_BUTTON__ \"1.2\"";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const buttonText = "Restart";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const action = "{\"type\":\"update:install\"}";)"), std::string::npos);
}

} // namespace
} // namespace tarnwick::shell
