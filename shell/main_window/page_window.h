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
// the page's own colour or the page, never the theme's.
core::Result<PageWindow> open_page_window(const window::EventLoopTarget& target,
                                          window::WindowAttributes attributes,
                                          std::shared_ptr<webview::WebContext> context,
                                          webview::WebViewOptions options, const std::string& html);

} // namespace tarnwick::shell
