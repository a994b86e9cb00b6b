#include "core/routes.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;

namespace {

constexpr std::string_view ORIGIN = "https://app.tarnwick.chat";

struct Verdict {
    const char* input;
    bool expected;
};

} // namespace

TEST(Routes, PathHasPrefix) {
    const Route exact{RouteMatch::ExactOrSubpath, "/app"};
    const Route sub{RouteMatch::SubpathOnly, "/invite"};
    const std::tuple<const char*, const Route*, bool> cases[] = {
        {"/app", &exact, true},      {"/app/", &exact, true},   {"/app/x/y", &exact, true},
        {"/apple", &exact, false},   {"/App", &exact, false},   {"/ap", &exact, false},
        {"", &exact, false},         {"/invite", &sub, false},  {"/invite/", &sub, true},
        {"/invite/abc", &sub, true}, {"/invitex", &sub, false},
    };
    for (auto [path, route, expected] : cases)
        EXPECT_EQ(path_has_prefix(path, *route), expected) << path << " against " << route->prefix;
}

TEST(Routes, IsAppUrl) {
    const Verdict cases[] = {
        {"https://app.tarnwick.chat/", true},
        {"https://app.tarnwick.chat", true},
        {"https://app.tarnwick.chat/app", true},
        {"https://app.tarnwick.chat/app/", true},
        {"https://app.tarnwick.chat/channels/@me", true},
        {"https://app.tarnwick.chat/settings", true},
        {"https://app.tarnwick.chat/message-requests?x#y", true},
        {"https://app.tarnwick.chat/apple", false},
        {"https://app.tarnwick.chat/channelsX", false},
        {"https://app.tarnwick.chat/invite", false},
        {"https://app.tarnwick.chat/invite/abc", true},
        {"https://app.tarnwick.chat/connections", false},
        {"https://app.tarnwick.chat/connections/x", true},
        {"https://app.tarnwick.chat/unknown", false},
        // Browser-only paths, also when reached through dot segments.
        {"https://app.tarnwick.chat/oauth2/authorize?client_id=1&scope=x", false},
        {"https://app.tarnwick.chat/oauth2", false},
        {"https://app.tarnwick.chat/authorize", false},
        {"https://app.tarnwick.chat/developers/applications", false},
        {"https://app.tarnwick.chat/app/../developers", false},
        {"https://app.tarnwick.chat/app/%2e%2e/developers", false},
        {"https://app.tarnwick.chat/developers/../app", true},
        // about:blank only.
        {"about:blank", true},
        {"about:blank#x", true},
        {"about:blank?q", true},
        {"about:srcdoc", false},
        {"about:blankx", false},
        {"data:text/html,<p>x</p>", false},
        // Other origins, and the app's origin written unusually.
        {"http://app.tarnwick.chat/app", false},
        {"https://app.tarnwick.chat:8443/app", false},
        {"https://sub.app.tarnwick.chat/app", false},
        {"https://app.tarnwick.chat.evil.example/app", false},
        {"https://user@app.tarnwick.chat/app", true},
        {"HTTPS://APP.TARNWICK.CHAT/app", true},
        {"https://app.tarnwick.chat:443/app", true},
        {"https:\\\\app.tarnwick.chat\\app", true},
        {"/app", false},
        {"not a url", false},
    };
    for (const Verdict& c : cases)
        EXPECT_EQ(is_app_url(c.input, ORIGIN), c.expected) << c.input;
}

TEST(Routes, IsBrowserOnlyPathNeedsTheAppOrigin) {
    EXPECT_TRUE(is_browser_only_path(*url::Url::parse("https://app.tarnwick.chat/oauth2/x"), ORIGIN));
    EXPECT_FALSE(is_browser_only_path(*url::Url::parse("https://other.example/oauth2/x"), ORIGIN));
    EXPECT_FALSE(is_browser_only_path(*url::Url::parse("https://app.tarnwick.chat/app"), ORIGIN));
}

TEST(Routes, CanOpenExternally) {
    const Verdict cases[] = {
        {"https://example.com/x", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"https://user@example.com/", false},
        {"https://user:pass@example.com/", false},
        {"https://:pass@example.com/", false},
        {"mailto:", true},
        {"mailto:someone@example.com?subject=hi", true},
        {"ftp://example.com/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"tarnwick://channels/1", false},
        {"/relative/path", false},
        {"https://", false},
        {"", false},
    };
    for (const Verdict& c : cases)
        EXPECT_EQ(can_open_externally(c.input), c.expected) << c.input;
}

// The opener reads what it gets as a file path when it is not a clean URL: it gets the checked
// URL's serialisation only.
TEST(Routes, ExternalUrlIsTheSerialisation) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://example.com/x", "https://example.com/x"},
        {"  https://x.example/", "https://x.example/"},
        {"https://x.example/\nfile:///etc/passwd", "https://x.example/file:///etc/passwd"},
        {"https://x.example/\t-e", "https://x.example/-e"},
        {"HTTPS://EXAMPLE.COM", "https://example.com/"},
        {"https://example.com/a b?q=\"x\"", "https://example.com/a%20b?q=%22x%22"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"file:///etc/passwd", std::nullopt},
        {" file:///etc/passwd", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"--help", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(external_url(input), expected) << input;
}

TEST(Routes, UrlOrigin) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://app.tarnwick.chat:443/x", "https://app.tarnwick.chat"},
        {"http://localhost:8080/x", "http://localhost:8080"},
        {"HTTP://LocalHost:80", "http://localhost"},
        {"https://[::1]:9000/", "https://[::1]:9000"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example"},
        {"about:blank", "null"},
        {"data:text/plain,x", "null"},
        {"file:///x", "null"},
        {"mailto:a@b", "null"},
        {"tarnwick://app", "null"},
        {"no url", std::nullopt},
        {"https://a b/", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(url_origin(input), expected) << input;
}

TEST(Routes, DeepLinkUrl) {
    const std::string segment64(64, 'a');
    const std::string segment65(65, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tarnwick://channels/123/456", "https://app.tarnwick.chat/channels/123/456"},
        {"tarnwick:channels/123", "https://app.tarnwick.chat/channels/123"},
        {"tarnwick:///invite/abc", "https://app.tarnwick.chat/invite/abc"},
        {"Tarnwick://invite/abc", "https://app.tarnwick.chat/invite/abc"},
        {"tarnwick://app/anything/at/all", "https://app.tarnwick.chat/app"},
        {"tarnwick://app/a.b/%20", "https://app.tarnwick.chat/app"},
        {"tarnwick:", "https://app.tarnwick.chat/app"},
        {"tarnwick://", "https://app.tarnwick.chat/app"},
        {"tarnwick:///", "https://app.tarnwick.chat/app"},
        {"tarnwick://channels/@me/1/2", "https://app.tarnwick.chat/channels/@me/1/2"},
        {"tarnwick://channels/@me/1/2/3", std::nullopt},
        {"tarnwick://channels//@me//1/", "https://app.tarnwick.chat/channels/@me/1"},
        {"tarnwick://template", "https://app.tarnwick.chat/template"},
        {"tarnwick://gift/Ab-_9", "https://app.tarnwick.chat/gift/Ab-_9"},
        {"tarnwick://invite/abc?x=1#y", "https://app.tarnwick.chat/invite/abc"},
        {"tarnwick://channels/@ME", std::nullopt},
        {"tarnwick://settings", std::nullopt},
        {"tarnwick://channels/a.b", std::nullopt},
        {"tarnwick://channels/a%20b", std::nullopt},
        {"tarnwick://channels/a b", std::nullopt},
        {"tarnwick://Channels/1", std::nullopt},
        {"tarnwick://channels/" + segment64, "https://app.tarnwick.chat/channels/" + segment64},
        {"tarnwick://channels/" + segment65, std::nullopt},
        {"https://app.tarnwick.chat/channels/1", std::nullopt},
        {"tarnwickx://channels/1", std::nullopt},
        {"channels/1", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(deep_link_url(input, ORIGIN), expected) << input;
}

TEST(Routes, ValidLinkSegments) {
    using List = std::vector<std::string_view>;
    const std::string long_segment(65, 'x');
    const std::pair<List, bool> cases[] = {
        {{}, true},
        {{"abc", "A-Z_0"}, true},
        {{"@me"}, true},
        {{"@me2"}, false},
        {{""}, false},
        {{"a", "b c"}, false},
        {{"%41"}, false},
        {{"\xc3\xa9"}, false},
        {{long_segment}, false},
    };
    for (const auto& [segments, expected] : cases)
        EXPECT_EQ(valid_link_segments(segments), expected);
}

TEST(Routes, LinkPathSegmentsAppendsNonEmptyPieces) {
    std::vector<std::string_view> segments{"first"};
    link_path_segments(segments, "//a/b//c/");
    EXPECT_EQ(segments, (std::vector<std::string_view>{"first", "a", "b", "c"}));
    link_path_segments(segments, "");
    link_path_segments(segments, "///");
    EXPECT_EQ(segments.size(), 4u);
}
