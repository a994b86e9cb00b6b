#pragma once

#include "core/error.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <chrono>
#include <memory>
#include <string>

// The small windows that show one of our own pages (the updater's, the picker's). Main thread only.
namespace tarnwick::shell {

// Longest wait for the page before its window is shown anyway.
inline constexpr std::chrono::milliseconds PAGE_WINDOW_SHOW_WAIT{1500};

struct PageWindow {
    // The web view goes last: it lives inside the window's box and is dropped first.
    std::unique_ptr<window::Window> window;
    std::unique_ptr<webview::WebView> view;
};

// Builds the window unmapped, painted in the page's colour (`options.background`) behind its
// content, puts the web view in its box and loads `html` into it; the window is shown and focused
// once the page's load has committed, or after PAGE_WINDOW_SHOW_WAIT. Every frame of it is thus
// the page's own colour or the page, never the theme's. When the web process behind the page ends,
// an error names `name` ("the updater window") and the window is asked to close as its close
// button does: its owner closes it as the user had.
core::Result<PageWindow> open_page_window(const window::EventLoopTarget& target,
                                          window::WindowAttributes attributes,
                                          std::shared_ptr<webview::WebContext> context,
                                          webview::WebViewOptions options, const std::string& html,
                                          std::string name);

} // namespace tarnwick::shell
