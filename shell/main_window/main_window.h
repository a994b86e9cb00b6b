#pragma once

#include "core/error.h"
#include "core/settings.h"
#include "shell/app/user_event.h"
#include "shell/main_window/main_window_control.h"
#include "shell/one_shot_timer.h"
#include "shell/page/page_channel.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// The program's main window and the web view in it that shows the web app. Main thread only.
namespace tarnwick::shell {

inline constexpr std::string_view WINDOW_TITLE = "Tarnwick";
inline constexpr window::LogicalSize DEFAULT_INNER_SIZE{1280, 800};
inline constexpr window::LogicalSize MIN_INNER_SIZE{940, 560};
inline constexpr webview::Rgba BACKGROUND{0x31, 0x33, 0x38, 0xff};

// The attributes the main window is built with: saved geometry, decorations, visibility.
window::WindowAttributes main_window_attributes(const core::Settings& settings, bool start_hidden,
                                                std::optional<window::Icon> icon);

// The four proxies handed to the web view's handlers.
struct MainWebViewProxies {
    EventLoopProxy message;
    EventLoopProxy navigation;
    EventLoopProxy new_window;
    EventLoopProxy title;
};

// The six handlers of the main web view.
webview::WebViewHandlers main_webview_handlers(std::string origin, MainWebViewProxies proxies);

// True when the saved zoom differs from the engine's 1.0 by more than 0.01.
bool should_apply_zoom(double zoom);

// Saves geometry and settings, then hides the window when `may_hide`; true when the program
// must quit.
bool handle_close_request(window::Window& window, core::Settings& settings, bool may_hide);
// Visible, then not minimised, then focused.
void show_main_window(window::Window& window);

struct MainWindowOptions {
    bool start_hidden = false;
    std::string origin;
    std::string start_url;     // what the page comes back to when it showed no app page
    std::string bridge_script; // the main frame's initialization script
    bool devtools = false;
    std::shared_ptr<webview::WebContext> context;
};

// Owns the window and its web view; the web view's handlers reach the router as user events. When
// the web process behind the page ends, the window loads the page again by itself (bounded by
// plan_reload), so that the page, the bridge and the title bar come back.
class MainWindow final : public MainWindowControl, public PageChannel {
  public:
    // The error begins "the window", "the window's box" or "the web view".
    static core::Result<std::unique_ptr<MainWindow>> create(const window::EventLoopTarget& target,
                                                            const core::Settings& settings,
                                                            MainWindowOptions options,
                                                            const EventLoopProxy& proxy);

    window::Window& window() { return *m_window; }
    webview::WebView& web_view() { return *m_view; }

    // MainWindowControl
    window::WindowId window_id() const override { return m_window->id(); }
    PageChannel& page() override { return *this; }
    void show() override;
    void bring_forward() override;
    void hide() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    void load_url(const std::string& url) override;
    void load_html(std::string_view html) override;
    void set_page_title(std::string_view page_title) override;
    void set_zoom(double zoom) override;
    void begin_move_drag() override;
    void begin_resize_drag(window::ResizeEdge edge) override;
    void minimize() override;
    void toggle_maximized() override;
    void toggle_fullscreen() override;
    void push_titlebar_state() override;
    void save_geometry(core::Settings& settings) const override;
    bool close(core::Settings& settings, bool may_hide) override;

    // PageChannel
    void send_to_page(std::string_view channel, const nlohmann::json& payload) override;
    void show_page_banner(std::string_view label, std::string_view button,
                          const nlohmann::json& action) override;

  private:
    MainWindow(std::unique_ptr<window::Window> window, std::unique_ptr<webview::WebView> view,
               std::string origin, std::string start_url);
    void on_web_process_ended(webview::WebProcessEnd end, const std::string& url);

    // The web view goes first: it lives inside the window's box.
    std::unique_ptr<window::Window> m_window;
    std::unique_ptr<webview::WebView> m_view;
    std::string m_origin;
    std::string m_start_url;
    // Our own page loaded as HTML (the offline page) while it is what the view shows.
    std::optional<std::string> m_shown_html;
    unsigned m_ends_in_a_row = 0;
    std::optional<std::chrono::steady_clock::time_point> m_last_reload;
    // Last: it reloads into the web view.
    OneShotTimer m_reload;
};

} // namespace tarnwick::shell
