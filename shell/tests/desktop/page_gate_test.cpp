// The router's page messages on a real main window and web view: who is heard, and what the
// offline page's few messages may do.
#include "session_services.h"
#include "shell/app/app.h"
#include "shell/main_window/main_window.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

// The two origins differ only in host name, so the router treats the second one as foreign.
constexpr const char* APP_ORIGIN = "http://127.0.0.1:9";
constexpr const char* FOREIGN = "http://localhost:9";

class PageGate : public testing::Test {
  protected:
    // Points the config directory at the temp directory, replacing any earlier value, so
    // settings.json is written there.
    void SetUp() override {
        ::setenv("TARNWICK_CONFIG_DIR", dir.c_str(), 1);
        loop = std::move(*EventLoop::create());
        auto context = webview::WebContext::create(dir / "webview");
        ASSERT_TRUE(context) << context.error().message;
        web_context = *context;
    }
    // The app, and with it the window, goes away before its directory is removed.
    void TearDown() override {
        app.reset();
        std::error_code ignored; // cleanup never fails a test
        std::filesystem::remove_all(dir, ignored);
    }

    // A new main window and router, online or showing the offline page.
    void start(bool offline) {
        // Any earlier app is dropped first, so each call starts from a fresh window and router.
        app.reset();
        core::Settings settings;
        settings.native_title_bar = true;
        auto made = MainWindow::create(*loop, settings, {.origin = APP_ORIGIN, .context = web_context},
                                       loop->create_proxy());
        ASSERT_TRUE(made) << made.error().message;
        // This is a raw pointer into the window that the App owns after the move; it is valid only
        // while `app` lives.
        main_window = made->get();
        app = std::make_unique<App>(AppParts{
            .proxy = loop->create_proxy(),
            .main_window = std::move(*made),
            .settings = settings,
            .origin = APP_ORIGIN,
        });
        if (offline) {
            // A lost-connectivity event switches the router to the offline page.
            window::ControlFlow flow;
            app->handle_event(window::UserEventOf<UserEvent>{events::Connectivity{false}}, flow);
        }
    }

    void post(const char* body, std::optional<std::string> origin, window::ControlFlow& flow) {
        // A missing `origin` stands for a message that carries no origin.
        app->handle_event(window::UserEventOf<UserEvent>{events::PageMessage{body, std::move(origin)}}, flow);
    }

    // Settings count as saved only when the file exists; each case deletes it first.
    bool settings_written() const { return std::filesystem::exists(dir / "settings.json"); }

    std::filesystem::path dir = test::make_temp_dir();
    std::unique_ptr<EventLoop> loop;
    std::shared_ptr<webview::WebContext> web_context;
    MainWindow* main_window = nullptr;
    std::unique_ptr<App> app;
};

TEST_F(PageGate, HearsTheAppAlwaysAndTheOfflinePageOnlyForItsOwnMessages) {
    // `quits` means an exit was requested, `saves` means settings.json was written, and `zoom` is
    // the expected zoom of both the settings and the web view.
    struct Case {
        std::optional<std::string> origin;
        bool offline;
        const char* body;
        bool quits;
        bool saves;
        double zoom;
    };
    // Zooming by 0.1 from 1.0 gives 1.1, but only from the app origin, online or offline. A
    // wrongly cased type, malformed JSON or a foreign origin leaves zoom at 1.0. A close from a
    // foreign origin or with no origin quits only while offline.
    const Case cases[] = {
        {APP_ORIGIN, false, R"({"type":"zoom","by":0.1})", false, true, 1.1},
        {APP_ORIGIN, true, R"({"type":"zoom","by":0.1})", false, true, 1.1},
        {APP_ORIGIN, false, R"({"type":"Zoom","by":0.1})", false, false, 1.0},
        {APP_ORIGIN, false, R"({"type":"zoom","by":0.1)", false, false, 1.0},
        {FOREIGN, false, R"({"type":"zoom","by":0.1})", false, false, 1.0},
        {FOREIGN, false, R"({"type":"window:close"})", false, false, 1.0},
        {std::nullopt, false, R"({"type":"window:close"})", false, false, 1.0},
        {FOREIGN, true, R"({"type":"zoom","by":0.1})", false, false, 1.0},
        {FOREIGN, true, R"({"type":"window:close"})", true, false, 1.0},
        {std::nullopt, true, R"({"type":"window:close"})", true, false, 1.0},
        // The app's own close goes through the close request, which saves first.
        {APP_ORIGIN, true, R"({"type":"window:close"})", true, true, 1.0},
    };
    // Each case gets a fresh settings file, window and app, so no state carries over between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + (c.offline ? " offline " : " online ") +
                     c.body);
        std::filesystem::remove(dir / "settings.json");
        start(c.offline);
        window::ControlFlow flow;
        post(c.body, c.origin, flow);
        EXPECT_EQ(flow.exit_requested(), c.quits);
        EXPECT_EQ(settings_written(), c.saves);
        EXPECT_EQ(app->settings().zoom, c.zoom);
        EXPECT_EQ(main_window->web_view().zoom(), c.zoom);
    }
}

TEST_F(PageGate, OfflinePageCannotGoFullScreen) {
    start(true);
    // The window is shown so that the window manager can act on a fullscreen request at all.
    main_window->window().set_visible(true);
    window::ControlFlow flow;
    post(R"({"type":"window:fullscreen"})", FOREIGN, flow);
    post(R"({"type":"window:resize","edge":"North"})", FOREIGN, flow);
    // Pumps the main context until the window reports fullscreen or `limit` passes.
    auto settle = [&](std::chrono::seconds limit) {
        return test::wait_until(
            [&] {
                g_main_context_iteration(nullptr, FALSE);
                return main_window->window().is_fullscreen();
            },
            limit);
    };
    // Neither fullscreen nor resize from a foreign origin on the offline page may take effect
    // within 2 s.
    EXPECT_FALSE(settle(std::chrono::seconds(2)));
    EXPECT_FALSE(flow.exit_requested());

    // The same request from the app's own page goes through; the window manager may take a
    // while on a busy machine.
    post(R"({"type":"window:fullscreen"})", APP_ORIGIN, flow);
    // The same request from the app origin must take effect, with 10 s allowed.
    EXPECT_TRUE(settle(std::chrono::seconds(10)));
}

} // namespace
} // namespace tarnwick::shell
