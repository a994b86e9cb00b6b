// handle_page_message on a real main window and web view: who is heard, and what the offline
// page's few messages may do.
#include "session_services.h"
#include "shell/app.h"
#include "shell/page_messages.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

constexpr const char* APP_ORIGIN = "http://127.0.0.1:9";
constexpr const char* FOREIGN = "http://localhost:9";

class PageGate : public testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNWICK_CONFIG_DIR", dir.c_str(), 1);
        loop = std::move(*EventLoop::create());
        auto window = window::Window::create(*loop, {.title = "gate", .inner_size = {960, 600}});
        ASSERT_TRUE(window) << window.error().message;
        auto context = webview::WebContext::create(dir / "webview");
        ASSERT_TRUE(context) << context.error().message;
        auto view = webview::WebView::create((*window)->default_vbox(), *context, {});
        ASSERT_TRUE(view) << view.error().message;
        app_state = std::make_unique<App>(App{
            .proxy = loop->create_proxy(),
            .main_window = std::move(*window),
            .main_webview = std::move(*view),
            .origin = APP_ORIGIN,
            .titlebar_mode = "native",
        });
    }
    void TearDown() override {
        app_state.reset();
        std::filesystem::remove_all(dir);
    }

    bool settings_written() const { return std::filesystem::exists(dir / "settings.json"); }

    std::filesystem::path dir = test::make_temp_dir();
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<App> app_state;
};

TEST_F(PageGate, HearsTheAppAlwaysAndTheOfflinePageOnlyForItsOwnMessages) {
    struct Case {
        std::optional<std::string> origin;
        bool offline;
        const char* body;
        bool quits;
        bool saves;
        double zoom;
    };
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
    App& app = *app_state;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + (c.offline ? " offline " : " online ") +
                     c.body);
        std::filesystem::remove(dir / "settings.json");
        app.settings.zoom = 1.0;
        app.offline = c.offline;
        window::ControlFlow flow;
        handle_page_message(app, c.body, c.origin, flow);
        EXPECT_EQ(flow.exit_requested(), c.quits);
        EXPECT_EQ(settings_written(), c.saves);
        EXPECT_EQ(app.settings.zoom, c.zoom);
        EXPECT_EQ(app.main_webview->zoom(), c.zoom);
        app.main_webview->set_zoom(1.0);
    }
}

TEST_F(PageGate, OfflinePageCannotGoFullScreen) {
    App& app = *app_state;
    app.main_window->set_visible(true);
    app.offline = true;
    window::ControlFlow flow;
    handle_page_message(app, R"({"type":"window:fullscreen"})", FOREIGN, flow);
    handle_page_message(app, R"({"type":"window:resize","edge":"North"})", FOREIGN, flow);
    auto settle = [&](std::chrono::seconds limit) {
        return test::wait_until(
            [&] {
                g_main_context_iteration(nullptr, FALSE);
                return app.main_window->is_fullscreen();
            },
            limit);
    };
    EXPECT_FALSE(settle(std::chrono::seconds(2)));
    EXPECT_FALSE(flow.exit_requested());

    // The same request from the app's own page goes through; the window manager may take a
    // while on a busy machine.
    handle_page_message(app, R"({"type":"window:fullscreen"})", APP_ORIGIN, flow);
    EXPECT_TRUE(settle(std::chrono::seconds(10)));
}

} // namespace
} // namespace tarnwick::shell
