/*
 * Checks the parsing of page messages. A body is parsed into JSON with a depth limit, and a parsed
 * body is mapped to a typed message by its exact "type" string. The members of each message are
 * read with defaults when they have the wrong type. It also checks the helpers these rely on: the
 * zoom step, the id/label list, resize edge names, the offline page's small table, and the sender
 * classification by origin.
 */
#include "shell/page/page_messages.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// The zoom is clamped to the range 0.5 to 3.0 and rounded to hundredths. For example, 2.95 + 0.1 =
// 3.05 clamps to 3.0, 0.1 rises to 0.5, and 1.234 rounds to 1.23. A reset returns 1.0 and ignores
// by.
TEST(NextZoom, ClampsAndRoundsToHundredths) {
    struct Case {
        double current;
        bool reset;
        double by;
        double expected;
    };
    const Case cases[] = {
        {2.95, false, 0.1, 3.0},  {3.0, false, 0.1, 3.0}, {0.55, false, -0.1, 0.5},
        {1.0, false, 0.1, 1.1},   {1.7, true, 5.0, 1.0},  {1.234, false, 0.0, 1.23},
        {1.005, false, 0.0, 1.0}, {0.1, false, 0.0, 0.5}, {1.0, false, 1e300, 3.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_zoom(c.current, c.reset, c.by), c.expected) << c.current << " + " << c.by;
}

TEST(NextZoom, TenStepsFromOneGiveTwo) {
    double zoom = 1.0;
    for (int step = 0; step < 10; ++step)
        zoom = next_zoom(zoom, false, 0.1);
    EXPECT_EQ(zoom, 2.0);
}

// reset is true only for a JSON true, and by is read only from a JSON number; otherwise they
// default to false and 0.0. An integer such as -1 is read as -1.0.
TEST(ParseMainPageMessage, ReadsZoomMembersWithDefaults) {
    struct Case {
        const char* body;
        bool reset;
        double by;
    };
    const Case cases[] = {
        {R"({"type":"zoom","by":0.1})", false, 0.1},
        {R"({"type":"zoom","by":-1})", false, -1.0},
        {R"({"type":"zoom","reset":true,"by":5})", true, 5.0},
        {R"({"type":"zoom","reset":false,"by":0.1})", false, 0.1},
        {R"({"type":"zoom","reset":"yes","by":"0.1"})", false, 0.0},
        {R"({"type":"zoom"})", false, 0.0},
    };
    for (const auto& c : cases) {
        auto message = parse_main_page_message(*parse_page_body(c.body));
        ASSERT_TRUE(message) << c.body;
        auto* zoom = std::get_if<page::Zoom>(&*message);
        ASSERT_NE(zoom, nullptr) << c.body;
        EXPECT_EQ(zoom->reset, c.reset) << c.body;
        EXPECT_EQ(zoom->by, c.by) << c.body;
    }
}

// The type must be a string that is in the table exactly, with matching case, and the body must be
// an object. parse_page_body itself refuses text that is not JSON, such as single quotes, and
// refuses the empty string.
TEST(ParseMainPageMessage, DropsWhatIsNotInTheTable) {
    const char* bodies[] = {
        R"({"type":"Zoom"})",  R"({"type":"window:Close"})",
        R"({"type":"retry"})", R"({"type":7})",
        R"({"by":0.1})",       R"(["zoom"])",
        R"("zoom")",           R"({"type":""})",
    };
    for (const char* body : bodies)
        EXPECT_FALSE(parse_main_page_message(*parse_page_body(body))) << body;
    EXPECT_FALSE(parse_page_body("{type: 'zoom'}"));
    EXPECT_FALSE(parse_page_body(""));
}

TEST(ParsePageBody, DropsBodiesNestedTooDeep) {
    // A screen-share message is kept whole; copying a value nested a million deep overran the stack.
    auto pick = [](int depth) {
        return R"({"type":"capture:pick","quality":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}";
    };
    struct Case {
        int depth;
        bool kept;
    };
    // A depth of 63 is kept and 64 is refused, which marks the limit. A kept body still yields a
    // CapturePick.
    for (auto [depth, kept] : {Case{63, true}, Case{64, false}, Case{1'000'000, false}}) {
        auto body = parse_page_body(pick(depth));
        ASSERT_EQ(body.has_value(), kept) << depth;
        if (kept) {
            EXPECT_TRUE(std::holds_alternative<page::CapturePick>(*parse_main_page_message(*body)));
        }
    }
}

TEST(ParseMainPageMessage, KnowsEveryTypeOfTheTable) {
    const char* types[] = {"zoom",
                           "open",
                           "focus",
                           "media",
                           "notify",
                           "rpc:replay",
                           "tools:replay",
                           "window:drag",
                           "window:resize",
                           "window:minimize",
                           "window:maximize",
                           "window:fullscreen",
                           "window:close",
                           "titlebar:ready",
                           "titlebar:style",
                           "capture:pick",
                           "capture:cancel",
                           "capture:failed",
                           "update:install"};
    // Every listed type gives a message.
    for (const char* type : types) {
        auto message = parse_main_page_message(json{{"type", type}});
        ASSERT_TRUE(message) << type;
    }
    // A member of the wrong type falls back to its default: a numeric url gives an empty string. A
    // boolean audio is read as it is.
    auto open = parse_main_page_message(json{{"type", "open"}, {"url", 3}});
    EXPECT_EQ(std::get<page::Open>(*open).url, "");
    auto pick = parse_main_page_message(json{{"type", "capture:pick"}, {"audio", true}});
    EXPECT_EQ(std::get<page::CapturePick>(*pick).audio, true);
}

// Only the first 32 items are kept, so the last is cam-31 and not cam-39.
TEST(CollectIdLabels, KeepsThirtyTwoItemsOfAnyShapeCutByCharacters) {
    json many = json::array();
    for (int i = 0; i < 40; ++i)
        many.push_back({{"id", "cam-" + std::to_string(i)}, {"label", "Camera"}});
    auto pick = parse_main_page_message(json{{"type", "capture:pick"}, {"devices", many}});
    const auto& devices = std::get<page::CapturePick>(*pick).devices;
    ASSERT_EQ(devices.size(), 32u);
    EXPECT_EQ(devices.back().id, "cam-31");

    std::string long_id;
    for (int i = 0; i < 250; ++i)
        long_id += "\xc3\xa9"; // two bytes each
    // Every item takes a slot, whatever its shape. A non-object item gives an empty id and label,
    // and a non-string id is emptied while its label is kept. Ids are cut to 200 characters and
    // labels to 120.
    auto cut = collect_id_labels(json::array({{{"id", long_id}, {"label", std::string(130, 'x')}},
                                              5,
                                              {{"id", 7}, {"label", "Back"}},
                                              "camera",
                                              json::array()}));
    ASSERT_EQ(cut.size(), 5u);
    EXPECT_EQ(cut[0].id, std::string(long_id, 0, 400)) << "200 characters, 400 bytes";
    EXPECT_EQ(cut[0].label, std::string(120, 'x'));
    for (size_t i : {1, 3, 4}) {
        EXPECT_EQ(cut[i].id, "") << i;
        EXPECT_EQ(cut[i].label, "") << i;
    }
    EXPECT_EQ(cut[2].id, "");
    EXPECT_EQ(cut[2].label, "Back");
    // Input that is not an array gives no items.
    EXPECT_TRUE(collect_id_labels(json{{"id", "cam"}}).empty());
    EXPECT_TRUE(collect_id_labels(json()).empty());
}

// Names match exactly and with case, and a non-string value gives nothing. A message with an
// unknown edge is still a WindowResize, with no edge.
TEST(ParseResizeEdge, TakesExactNamesOnly) {
    EXPECT_EQ(parse_resize_edge("NorthWest"), ResizeEdge::NorthWest);
    EXPECT_EQ(parse_resize_edge("South"), ResizeEdge::South);
    EXPECT_EQ(parse_resize_edge("north"), std::nullopt);
    EXPECT_EQ(parse_resize_edge("Northwest"), std::nullopt);
    EXPECT_EQ(parse_resize_edge(1), std::nullopt);
    auto resize = parse_main_page_message(json{{"type", "window:resize"}, {"edge", "SOUTHEAST"}});
    EXPECT_EQ(std::get<page::WindowResize>(*resize).edge, std::nullopt);
}

// The offline page is limited to retry, window:close and window:drag. Types that the main page
// accepts are refused here.
TEST(ParseOfflinePageMessage, KnowsItsFewTypes) {
    EXPECT_EQ(parse_offline_page_message(json{{"type", "retry"}}), OfflinePageMessage::Retry);
    EXPECT_EQ(parse_offline_page_message(json{{"type", "window:close"}}), OfflinePageMessage::WindowClose);
    EXPECT_EQ(parse_offline_page_message(json{{"type", "window:drag"}}), OfflinePageMessage::WindowDrag);
    for (const char* type : {"window:fullscreen", "window:resize", "zoom", "Retry"})
        EXPECT_FALSE(parse_offline_page_message(json{{"type", type}})) << type;
}

// An origin that matches app exactly, as a string, is the main page whether or not the app is
// offline. Any other origin, including a trailing slash, an uppercase scheme or no origin, is
// ignored while online and treated as the offline page while offline.
TEST(ClassifyPageSender, GatesByOriginAndOfflineState) {
    const std::string app = "https://app.example.test";
    struct Case {
        std::optional<std::string> origin;
        bool offline;
        PageSender expected;
    };
    const Case cases[] = {
        {app, false, PageSender::MainPage},
        {app, true, PageSender::MainPage},
        {"https://other.example.test", false, PageSender::Ignored},
        {"https://other.example.test", true, PageSender::OfflinePage},
        {std::nullopt, false, PageSender::Ignored},
        {std::nullopt, true, PageSender::OfflinePage},
        {"https://app.example.test/", false, PageSender::Ignored},
        {"HTTPS://app.example.test", false, PageSender::Ignored},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_page_sender(c.origin, app, c.offline), c.expected) << c.origin.value_or("(none)");
}

} // namespace
} // namespace tarnwick::shell
