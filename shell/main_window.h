#pragma once

#include "core/error.h"
#include "core/settings.h"
#include "shell/user_event.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <memory>
#include <optional>
#include <span>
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

// Fails with the window layer's error; start-up panics with "the window".
core::Result<std::unique_ptr<window::Window>>
build_main_window(const window::EventLoopTarget& target, const core::Settings& settings, bool start_hidden);

// The four proxies handed to the web view's handlers.
struct MainWebViewProxies {
    EventLoopProxy message;
    EventLoopProxy navigation;
    EventLoopProxy new_window;
    EventLoopProxy title;
};

// Builds the web view into the window's box, with the bridge script as the main frame's
// initialization script, and applies the engine settings. The error begins "the window's box"
// or "the web view".
core::Result<std::unique_ptr<webview::WebView>>
build_main_webview(window::Window& window, std::shared_ptr<webview::WebContext> context,
                   std::string bridge_script, std::string origin, bool devtools, MainWebViewProxies proxies);

// True when the saved zoom differs from the engine's 1.0 by more than 0.01.
bool should_apply_zoom(double zoom);

// The embedded logo, decoded; none when it is not an 8-bit RGBA image.
std::optional<window::Icon> window_icon();
std::optional<window::Icon> decode_icon(std::span<const unsigned char> png);

// The window's normal geometry from its scale factor and logical position and size, after the
// round trip through physical pixels.
core::WindowGeometry geometry_to_save(int scale, window::LogicalPosition position, window::LogicalSize size);
// Writes the window state into the settings (not the file); unchanged while minimised or in
// full screen, and the geometry kept while maximised.
void save_window_geometry(const window::Window& window, core::Settings& settings);
// Saves geometry and settings, then hides the window when `may_hide`; true when the program
// must quit.
bool handle_close_request(window::Window& window, core::Settings& settings, bool may_hide);
// Visible, then not minimised, then focused.
void show_main_window(window::Window& window);

// Hands the URL to the system's URL opener when it may be opened externally; doesn't wait.
void open_external(const std::string& url);

} // namespace tarnwick::shell

namespace tarnwick::shell {

// The six handlers of the main web view.
webview::WebViewHandlers main_webview_handlers(std::string origin, MainWebViewProxies proxies);

} // namespace tarnwick::shell
