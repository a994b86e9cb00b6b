/*
 * Checks how a page's notification JSON becomes a request. Each text member is cut to a maximum
 * number of characters, and a member that is missing or is not a string falls back to a default.
 */
#include "shell/notifications/notifications.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

static std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The limits are 64 characters for the id, 200 for the title and 1000 for the body; the tag is not
// part of the request.
TEST(NotificationRequest, CutsByCharacters) {
    auto request = notification_request(json{
        {"id", repeat("i", 70)}, {"title", repeat("t", 300)}, {"body", repeat("b", 2000)}, {"tag", "x"}});
    EXPECT_EQ(request.id, repeat("i", 64));
    EXPECT_EQ(request.title, repeat("t", 200));
    EXPECT_EQ(request.body, repeat("b", 1000));

    // Characters, not bytes: the cut never splits one.
    auto wide = notification_request(json{{"title", repeat("\xC3\xA9", 199) + "\xF0\x9F\x99\x82" + "zz"}});
    EXPECT_EQ(wide.title, repeat("\xC3\xA9", 199) + "\xF0\x9F\x99\x82");
}

TEST(NotificationRequest, FallsBackWhenMembersAreMissingOrNotText) {
    auto missing = notification_request(json{{"type", "notify"}});
    EXPECT_EQ(missing.id, "");
    EXPECT_EQ(missing.title, "Tarnwick");
    EXPECT_EQ(missing.body, "");

    auto wrong = notification_request(json{{"id", 5}, {"title", nullptr}, {"body", json::array()}});
    EXPECT_EQ(wrong.id, "");
    EXPECT_EQ(wrong.title, "Tarnwick");
    EXPECT_EQ(wrong.body, "");

    // The title fallback applies only when the title is not a string; an explicit empty string is
    // kept.
    EXPECT_EQ(notification_request(json{{"title", ""}}).title, "");
}

} // namespace
} // namespace tarnwick::shell
