/*
 * Unit tests that pin the decisions of the shell's web policy functions. They cover where a
 * main-view navigation or new-window request goes, when a request counts as the app's own by its
 * referrer, and how a gesture gate lets a foreign frame act once per input. They also cover which
 * permissions are granted, where downloads land and which folder the environment selects, what a
 * local window may load, and the fallback window title. Each table-driven test compares a free
 * function's result with the expected enum or path, streaming the input so a failing row names
 * itself. The download tests change the process-wide XDG_DOWNLOAD_DIR and HOME variables.
 */
#include "core/tests/scoped_env.h"
#include "shell/main_window/web_policies.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace tarnwick::shell;
using tarnwick::shell::webview::Navigation;
using tarnwick::shell::webview::Permission;
using tarnwick::shell::webview::PermissionKind;

// Origin passed to every policy call in this file; the rows show that only an https address on
// this host counts as the app.
static constexpr std::string_view ORIGIN = "https://app.tarnwick.test";

// The rows show three outcomes. App paths on the origin, about: and data: stay in the view. Other
// https hosts, the /developers and /oauth2 paths, plain http and mailto go to the system browser.
// A URL with user info, javascript:, ftp:, file: and DATA: in capitals are refused, while
// lower-case data: passes.
TEST(MainNavigation, AppRoutesStayDataAndAboutPassOthersGoOutOrNowhere) {
    struct Case {
        std::string url;
        MainNavigation expected;
    } cases[] = {
        {"https://app.tarnwick.test/app", MainNavigation::Allow},
        {"https://app.tarnwick.test/channels/@me", MainNavigation::Allow},
        {"https://app.tarnwick.test/", MainNavigation::Allow},
        {"about:blank", MainNavigation::Allow},
        {"about:srcdoc", MainNavigation::Allow},
        {"data:text/html,hi", MainNavigation::Allow},
        {"https://elsewhere.example/page", MainNavigation::OpenExternally},
        {"https://app.tarnwick.test/developers", MainNavigation::OpenExternally},
        {"https://app.tarnwick.test/oauth2/authorize?x=1", MainNavigation::OpenExternally},
        {"http://app.tarnwick.test/app", MainNavigation::OpenExternally},
        {"mailto:someone@example.com", MainNavigation::OpenExternally},
        {"https://user@elsewhere.example/", MainNavigation::Refuse},
        {"javascript:alert(1)", MainNavigation::Refuse},
        {"ftp://files.example/x", MainNavigation::Refuse},
        {"file:///etc/passwd", MainNavigation::Refuse},
        {"DATA:text/html,hi", MainNavigation::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(main_navigation(c.url, ORIGIN), c.expected) << c.url;
}

// In the main view a new-window request never opens a window: an app route replaces the current
// page and an outside https address goes to the browser. file:, about:srcdoc and an empty URL do
// nothing, although main_navigation allows about:srcdoc.
TEST(MainNewWindow, LoadsAppRoutesInPlaceAndNeverOpensAWindow) {
    struct Case {
        std::string url;
        NewWindowAction expected;
    } cases[] = {
        {"https://app.tarnwick.test/channels/1/2", NewWindowAction::LoadInPlace},
        {"https://elsewhere.example/", NewWindowAction::OpenExternally},
        {"file:///tmp/x", NewWindowAction::Nothing},
        {"about:srcdoc", NewWindowAction::Nothing},
        {"", NewWindowAction::Nothing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(main_new_window(c.url, ORIGIN), c.expected) << c.url;
}

// Only the engine's Referer of an app document makes a request the app's own; a frame that
// withholds it, or sends another origin's, is foreign.
TEST(MainNewWindow, FromAppOnlyWithTheAppOriginsReferrer) {
    struct Case {
        std::string referrer;
        bool expected;
    } cases[] = {
        {"https://app.tarnwick.test/channels/@me", true},
        {"https://app.tarnwick.test/", true},
        {"https://APP.tarnwick.test:443/x", true},
        {"", false},
        {"https://elsewhere.example/", false},
        {"http://app.tarnwick.test/", false},
        {"https://app.tarnwick.test.elsewhere.example/", false},
        {"not a url", false},
    };
    // The request URL is fixed to an app route and the third field is std::nullopt, so only the
    // referrer varies. The origin match ignores host case and an explicit port 443, but rejects
    // http, a host that merely begins with the app host, and a string that is not a URL.
    for (const auto& c : cases)
        EXPECT_EQ(from_app({"https://app.tarnwick.test/app", c.referrer, std::nullopt}, ORIGIN), c.expected)
            << c.referrer;
}

TEST(MainNewWindow, ForeignFramesGetOneActionPerGestureAndNeverTheMainView) {
    // In this sequence take passes 3 and then 4, and rejects a repeated 3, an older 2 and each
    // nullopt, so one input id yields at most one action.
    GestureGate gate;
    EXPECT_FALSE(gate.take(std::nullopt));
    EXPECT_TRUE(gate.take(3));
    EXPECT_FALSE(gate.take(3)); // the same input again
    EXPECT_FALSE(gate.take(2)); // an older one
    EXPECT_FALSE(gate.take(std::nullopt));
    EXPECT_TRUE(gate.take(4));

    // An app route too goes to the browser: a frame never picks the main view's route.
    EXPECT_EQ(foreign_new_window("https://app.tarnwick.test/channels/1/2"), NewWindowAction::OpenExternally);
    EXPECT_EQ(foreign_new_window("https://elsewhere.example/"), NewWindowAction::OpenExternally);
    EXPECT_EQ(foreign_new_window("mailto:a@b.example"), NewWindowAction::OpenExternally);
    // file: yields Nothing for a foreign frame, just as it does for the main view.
    EXPECT_EQ(foreign_new_window("file:///tmp/x"), NewWindowAction::Nothing);
}

// Microphone, camera, notifications and display capture are granted; geolocation, pointer lock and
// Other are denied. With both flags set, user_media_kinds gives Microphone then Camera in that
// order; with both clear it gives DisplayCapture alone.
TEST(PermissionPolicy, Table) {
    EXPECT_EQ(permission_policy(PermissionKind::Microphone), Permission::Allow);
    EXPECT_EQ(permission_policy(PermissionKind::Camera), Permission::Allow);
    EXPECT_EQ(permission_policy(PermissionKind::Notifications), Permission::Allow);
    EXPECT_EQ(permission_policy(PermissionKind::DisplayCapture), Permission::Allow);
    EXPECT_EQ(permission_policy(PermissionKind::Geolocation), Permission::Deny);
    EXPECT_EQ(permission_policy(PermissionKind::PointerLock), Permission::Deny);
    EXPECT_EQ(permission_policy(PermissionKind::Other), Permission::Deny);
    using K = PermissionKind;
    EXPECT_EQ(webview::user_media_kinds(true, true), (std::vector{K::Microphone, K::Camera}));
    EXPECT_EQ(webview::user_media_kinds(false, false), (std::vector{K::DisplayCapture}));
}

// download_path keeps only the last name of the proposed path and joins it to the folder, so
// /var/tmp/../../etc/passwd becomes /home/u/Downloads/passwd. When the last component is .. or
// empty after a trailing slash, or there is no folder, the proposed path comes back unchanged.
TEST(DownloadPath, KeepsOnlyTheLastComponent) {
    std::filesystem::path folder = "/home/u/Downloads";
    struct Case {
        std::filesystem::path proposed;
        std::optional<std::filesystem::path> folder;
        std::filesystem::path expected;
    } cases[] = {
        {"/var/tmp/report.pdf", folder, "/home/u/Downloads/report.pdf"},
        {"report.pdf", folder, "/home/u/Downloads/report.pdf"},
        {"/var/tmp/../../etc/passwd", folder, "/home/u/Downloads/passwd"},
        {"/var/tmp/..", folder, "/var/tmp/.."},
        {"/var/tmp/", folder, "/var/tmp/"},
        {"/var/tmp/report.pdf", std::nullopt, "/var/tmp/report.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_path(c.proposed, c.folder), c.expected) << c.proposed;
}

TEST(DownloadPath, FolderFromTheEnvironmentIsCreated) {
    // The directory is named after the process id, so test processes running at once use separate
    // trees; it is removed before the run and again at the end.
    auto base = std::filesystem::temp_directory_path() / ("downloads-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    ::setenv("XDG_DOWNLOAD_DIR", (base / "xdg").c_str(), 1);
    ::setenv("HOME", (base / "home").c_str(), 1);
    std::filesystem::path destination = "/proposed/dir/report.pdf";
    // download_destination rewrites the destination in place and returns true at every step.
    // XDG_DOWNLOAD_DIR wins first, then HOME joined with Downloads, and each chosen folder is
    // created if it is missing.
    EXPECT_TRUE(download_destination("https://x/report.pdf", destination));
    EXPECT_EQ(destination, base / "xdg" / "report.pdf");
    EXPECT_TRUE(std::filesystem::is_directory(base / "xdg"));

    ::unsetenv("XDG_DOWNLOAD_DIR");
    destination = "/proposed/dir/report.pdf";
    EXPECT_TRUE(download_destination("https://x/report.pdf", destination));
    EXPECT_EQ(destination, base / "home" / "Downloads" / "report.pdf");
    EXPECT_TRUE(std::filesystem::is_directory(base / "home" / "Downloads"));

    ::unsetenv("HOME");
    destination = "/proposed/dir/report.pdf";
    EXPECT_TRUE(download_destination("https://x/report.pdf", destination));
    // With both variables unset there is no folder, so the proposed path is kept as given.
    EXPECT_EQ(destination, "/proposed/dir/report.pdf");
    std::filesystem::remove_all(base);
}

// download_folder treats an empty variable like an unset one and falls from XDG_DOWNLOAD_DIR to
// HOME/Downloads. It gives nullopt when neither is usable and takes a relative XDG value as it
// stands.
TEST(DownloadPath, AnEmptyVariableCountsAsUnset) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {"/d", "/h", "/d"},
        {"", "/h", "/h/Downloads"},
        {std::nullopt, "/h", "/h/Downloads"},
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", std::nullopt, "relative"},
    };
    ScopedEnv env;
    for (const auto& c : cases) {
        env.set("XDG_DOWNLOAD_DIR", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(download_folder(), c.folder)
            << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// A local window refuses http, https and file: URLs and allows about:blank and data:;
// deny_new_window refuses even about:blank.
TEST(LocalNavigation, OnlyTheWindowsOwnDocuments) {
    for (std::string url : {"http://x/", "https://x/", "file:///tmp/picker.html"})
        EXPECT_EQ(local_navigation_policy(url), Navigation::Refuse) << url;
    for (std::string url : {"about:blank", "data:text/html,x", "HTTPS://x/"})
        EXPECT_EQ(local_navigation_policy(url), Navigation::Allow) << url;
    EXPECT_EQ(deny_new_window("about:blank"), Navigation::Refuse);
}

// Empty titles and titles made only of spaces, tabs or the ideographic space fall back to the
// product name; a title with visible text keeps its surrounding spaces untrimmed.
TEST(WindowTitle, BlankTitlesFallBack) {
    EXPECT_EQ(window_title_for(""), "Tarnwick");
    EXPECT_EQ(window_title_for("   "), "Tarnwick");
    EXPECT_EQ(window_title_for("\u3000\t"), "Tarnwick");
    EXPECT_EQ(window_title_for(" General | Tarnwick "), " General | Tarnwick ");
}
