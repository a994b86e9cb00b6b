// The router without a display: every event reaches its feature through the narrow interfaces.
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "fake_main_window.h"
#include "shell/app/app.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// Drives App::handle_event with user events and window events against a FakeMainWindow, with the
// config directory pointed at a fresh temporary directory. It checks what reaches the window, the
// page and the settings file. Each test gets its App from the fixture constructor. send wraps a
// UserEvent, post wraps a page message with its origin, and window_event delivers a window event
// to a given id. The tests read back the window's recorded calls and flags, the page's sent
// events, and whether settings.json exists. Together these show which origins are heard, how
// closes and quits save, and how connectivity switches pages.
constexpr const char* ORIGIN = "http://127.0.0.1:9";

class Router : public testing::Test {
  protected:
    Router() {
        // Set before App is built, so settings saved by any test land in dir, where
        // settings_written looks for them.
        env.set("TARNWICK_CONFIG_DIR", dir.path().string());
        auto window = std::make_unique<test::FakeMainWindow>();
        // The raw pointer is taken before the unique_ptr moves into AppParts. App owns the window,
        // and tests reach it through this pointer for as long as app lives.
        main_window = window.get();
        app = std::make_unique<App>(AppParts{
            .proxy = EventLoopProxy(queue),
            .main_window = std::move(window),
            .origin = ORIGIN,
            .start_url = std::string(ORIGIN) + "/app",
        });
    }

    window::ControlFlow send(UserEvent event) {
        window::ControlFlow flow;
        // flow starts default-constructed. handle_event may ask it to exit, which tests read with
        // exit_requested.
        app->handle_event(window::UserEventOf<UserEvent>{std::move(event)}, flow);
        return flow;
    }
    // Defaults to the trusted origin. std::nullopt posts a message with no origin, which is how
    // the offline page's messages are sent in the offline test.
    window::ControlFlow post(std::string body, std::optional<std::string> origin = ORIGIN) {
        return send(events::PageMessage{std::move(body), std::move(origin)});
    }
    // Defaults to id 7, the id FakeMainWindow reports, so the event counts as the main window's.
    // Any other id, such as 8, addresses another window.
    window::ControlFlow window_event(window::WindowEventKind kind, window::WindowId id = 7) {
        window::ControlFlow flow;
        app->handle_event(window::WindowEvent{id, kind}, flow);
        return flow;
    }
    std::vector<test::SentEvent>& sent() { return main_window->fake_page.sent; }
    bool settings_written() const { return std::filesystem::exists(dir.path() / "settings.json"); }

    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<window::UserEventQueue<UserEvent>> queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    test::FakeMainWindow* main_window = nullptr;
    std::unique_ptr<App> app;
};

TEST_F(Router, ZoomIsAppliedAndSaved) {
    post(R"({"type":"zoom","by":0.1})");
    // From 1.0, a step of 0.1 gives 1.1. It is stored in the settings, applied to the window, and
    // written to settings.json.
    EXPECT_EQ(app->settings().zoom, 1.1);
    EXPECT_EQ(main_window->zoom, 1.1);
    EXPECT_TRUE(settings_written());
    // reset wins over by: the zoom goes back to 1.0 instead of growing by 5.
    post(R"({"type":"zoom","reset":true,"by":5})");
    EXPECT_EQ(main_window->zoom, 1.0);
}

TEST_F(Router, WindowMessagesReachTheMainWindow) {
    post(R"({"type":"window:maximize"})");
    post(R"({"type":"window:fullscreen"})");
    post(R"({"type":"window:drag"})");
    post(R"({"type":"window:resize","edge":"North"})");
    // Only one of the two edge spellings is accepted, since calls records a single resize.
    post(R"({"type":"window:resize","edge":"north"})");
    post(R"({"type":"titlebar:ready"})");
    EXPECT_TRUE(main_window->maximized);
    EXPECT_TRUE(main_window->fullscreen);
    EXPECT_EQ(main_window->calls, (std::vector<std::string>{"move", "resize"}));
    ASSERT_EQ(sent().size(), 1u);
    // titlebar:ready is answered with the current window state. focused is false because
    // FakeMainWindow always sends it so.
    EXPECT_EQ(sent()[0],
              (test::SentEvent{"titlebar", {{"focused", false}, {"fullscreen", true}, {"maximized", true}}}));
}

TEST_F(Router, ForeignPagesAreNotHeard) {
    // These origins differ from ORIGIN in host, in having no origin at all, and in port. All of
    // them are ignored.
    post(R"({"type":"window:close"})", "http://localhost:9");
    post(R"({"type":"window:close"})", std::nullopt);
    post(R"({"type":"zoom","by":0.1})", "http://127.0.0.1:10");
    EXPECT_TRUE(main_window->closes.empty());
    EXPECT_EQ(main_window->zoom, 1.0);
    EXPECT_FALSE(settings_written());
}

TEST_F(Router, BothClosesGoThroughTheCloseRuleAndQuitWithoutATray) {
    // Maximized before closing, so the settings show that both closes saved the geometry.
    main_window->maximized = true;
    EXPECT_TRUE(post(R"({"type":"window:close"})").exit_requested());
    EXPECT_TRUE(window_event(window::WindowEventKind::CloseRequested).exit_requested());
    // Both closes pass may_hide as false because there is no tray. FakeMainWindow::close then
    // returns true without hiding, and exit is requested.
    EXPECT_EQ(main_window->closes, (std::vector<bool>{false, false}));
    EXPECT_TRUE(app->settings().maximized);
}

TEST_F(Router, OtherWindowsEventsAreNotTheMainWindows) {
    EXPECT_FALSE(window_event(window::WindowEventKind::CloseRequested, 8).exit_requested());
    EXPECT_TRUE(main_window->closes.empty());
}

TEST_F(Router, OfflinePageMayOnlyRetryMoveAndQuitWithoutSaving) {
    // Going offline loads the offline HTML page. From then on, origin-less messages are heard, but
    // only retry, move and close act.
    send(events::Connectivity{false});
    EXPECT_EQ(main_window->calls, (std::vector<std::string>{"load_html"}));
    post(R"({"type":"window:fullscreen"})", std::nullopt);
    EXPECT_FALSE(main_window->fullscreen);
    post(R"({"type":"window:drag"})", std::nullopt);
    EXPECT_TRUE(post(R"({"type":"window:close"})", std::nullopt).exit_requested());
    EXPECT_FALSE(settings_written());
    // Back online, the start URL comes back and the offline page is no longer heard.
    send(events::Connectivity{true});
    EXPECT_EQ(main_window->calls.back(), std::string("load_url ") + ORIGIN + "/app");
    // After reconnecting, an origin-less close is dropped again and requests no exit.
    EXPECT_FALSE(post(R"({"type":"window:close"})", std::nullopt).exit_requested());
}

// Probes may overlap: one that hung on the server and fails after a later one succeeded says
// nothing about now, and leaves the app page where it is.
TEST_F(Router, AProbesLateFailureAfterALaterSuccessIsStale) {
    // The second field orders probes. Failure 2 arrives after success 3 and is ignored, while
    // failure 4, newer than 3, loads the offline page again.
    send(events::Connectivity{false, 1});
    send(events::Connectivity{true, 3});
    send(events::Connectivity{false, 2});
    EXPECT_EQ(main_window->calls,
              (std::vector<std::string>{"load_html", std::string("load_url ") + ORIGIN + "/app"}));
    send(events::Connectivity{false, 4});
    EXPECT_EQ(main_window->calls.back(), "load_html");
}

TEST_F(Router, ActivitiesAreSentAndReplayed) {
    send(events::RpcActivity{
        {.socket_id = "rpc-1", .client_id = "c", .pid = 5, .activity = json{{"details", "x"}}}});
    // The replay below sends a single activity, rpc-1's. rpc-2 arrived with no activity and is not
    // replayed.
    send(events::RpcActivity{{.socket_id = "rpc-2", .client_id = "c", .pid = 6, .activity = std::nullopt}});
    ASSERT_EQ(sent().size(), 2u);
    sent().clear();
    post(R"({"type":"rpc:replay"})");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].channel, "activity");
    EXPECT_EQ(sent()[0].payload["socketId"], "rpc-1");
}

TEST_F(Router, StreamingProgramsAreSentAndReplayed) {
    send(events::StreamerTools{{"OBS Studio"}});
    post(R"({"type":"tools:replay"})");
    const test::SentEvent running{"streamerTools", {{"count", 1}, {"names", {"OBS Studio"}}}};
    // The list is sent once when it arrives and again on tools:replay, so the page sees the same
    // payload twice.
    EXPECT_EQ(sent(), (std::vector<test::SentEvent>{running, running}));
}

TEST_F(Router, NotificationClickBringsTheWindowForwardAndTellsThePage) {
    main_window->minimized = true;
    send(events::NotificationClicked{"n1"});
    EXPECT_FALSE(main_window->minimized);
    EXPECT_EQ(sent(), (std::vector<test::SentEvent>{{"notification", {{"id", "n1"}}}}));
}

TEST_F(Router, SecondStartShowsTheWindowAndOpensItsLink) {
    main_window->visible = false;
    send(events::ShowWindow{"tarnwick://channels/1"});
    EXPECT_TRUE(main_window->visible);
    ASSERT_EQ(main_window->calls.size(), 2u);
    // The first recorded call comes from showing the hidden window. The second loads the deep
    // link's path under ORIGIN, here /channels/1.
    EXPECT_EQ(main_window->calls[1], std::string("load_url ") + ORIGIN + "/channels/1");
    send(events::ShowWindow{"https://elsewhere.test/"});
    EXPECT_EQ(main_window->calls.size(), 3u) << "a link that is no deep link loads nothing";
}

TEST_F(Router, QuitSavesFirst) {
    main_window->maximized = true;
    // The tray's Quit requests exit and saves the geometry first, so maximized reaches the written
    // settings.
    EXPECT_TRUE(send(events::TrayAction{TrayAction::Quit}).exit_requested());
    EXPECT_TRUE(settings_written());
    EXPECT_TRUE(app->settings().maximized);
}

TEST_F(Router, PageTitleNamesTheWindow) {
    send(events::PageTitle{"General"});
    EXPECT_EQ(main_window->calls, (std::vector<std::string>{"title General"}));
}

} // namespace
} // namespace tarnwick::shell
