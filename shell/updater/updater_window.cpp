/*
 * Builds the updater's window. updater_page_html inlines the logo into the bundled page as a data
 * URL, and updater_area picks the rectangle to centre on. UpdaterWindow::create sizes and places
 * an undecorated window and forwards each message the page posts to the event loop as
 * UpdaterMessage. updater_window_opener packs these steps into the callback the Updater runs each
 * time it needs a window.
 */
#include "shell/updater/updater_window.h"

#include "shell/glib_ptr.h"
#include "shell/main_window/icon.h"
#include "shell/main_window/page_window.h"
#include "shell/main_window/web_policies.h"
#include "shell_resources.h"

#include <glib.h>

namespace tarnwick::shell {

std::string updater_page_html() {
    std::string html(resources::updater_html_text());
    auto logo = resources::logo_png;
    // g_autofree frees the base64 text at the end of the function. Only the first marker is
    // replaced, and a page without one is returned unchanged.
    g_autofree char* encoded = g_base64_encode(logo.data(), logo.size());
    std::string data_url = std::string("data:image/png;base64,") + encoded;
    constexpr std::string_view marker = "__TARNWICK_LOGO__";
    if (auto at = html.find(marker); at != std::string::npos)
        html.replace(at, marker.size(), data_url);
    return html;
}

static PixelRect to_pixels(window::LogicalPosition position, window::LogicalSize size, double scale) {
    // Example: a logical x of 100.4 at scale 1.5 is 150.6, which rounds to 151.
    auto px = [scale](double logical) { return static_cast<int>(std::lround(logical * scale)); };
    return {px(position.x), px(position.y), px(size.width), px(size.height)};
}

std::optional<PixelRect> updater_area(const window::Window& main_window) {
    // A hidden or minimised main window is skipped for the primary monitor. With no monitor the
    // result is empty, and the opener reports "no screen".
    if (main_window.is_visible() && !main_window.is_minimized())
        return to_pixels(main_window.outer_position(), main_window.outer_size(), main_window.scale_factor());
    auto monitor = window::primary_monitor();
    if (!monitor)
        return std::nullopt;
    return to_pixels(monitor->position, monitor->size, monitor->scale_factor);
}

core::Result<std::unique_ptr<UpdaterWindow>>
UpdaterWindow::create(const window::EventLoopTarget& target, std::shared_ptr<webview::WebContext> context,
                      const PixelRect& area, double scale, EventLoopProxy proxy) {
    PixelRect place = updater_rect(area, scale);
    window::WindowAttributes attributes;
    attributes.title = UPDATER_TITLE;
    attributes.icon = window_icon();
    attributes.inner_size = {double(UPDATER_WIDTH), double(UPDATER_HEIGHT)};
    // The centred physical place is turned back into logical units for the window system. Example:
    // x = 215 at scale 1.5 becomes 143.33, while the inner size stays logical 380 × 470.
    attributes.position = window::LogicalPosition{place.x / scale, place.y / scale};
    attributes.decorations = false; // the page draws its own header and close button
    attributes.resizable = false;
    webview::WebViewOptions options;
    options.background = UPDATER_BACKGROUND;
    // Every body the page posts becomes one UpdaterMessage event, handled later on the main
    // thread.
    options.handlers = local_webview_handlers([proxy = std::move(proxy)](std::string body) {
        proxy.send(events::UpdaterMessage{std::move(body)});
    });
    auto made = open_page_window(target, std::move(attributes), std::move(context), std::move(options),
                                 updater_page_html(), "the updater window");
    if (!made)
        return std::unexpected(std::move(made).error());
    // The constructor is private, so the pointer is built with new rather than make_unique.
    return std::unique_ptr<UpdaterWindow>(new UpdaterWindow(std::move(made->window), std::move(made->view)));
}

// The script's result is discarded.
void UpdaterWindow::run_script(const std::string& script) {
    (void)m_view->evaluate_script(script);
}

void UpdaterWindow::begin_move_drag() {
    m_window->begin_move_drag();
}

UpdaterWindowOpener updater_window_opener(const window::EventLoopTarget& target,
                                          std::shared_ptr<webview::WebContext> context,
                                          const window::Window& main_window, EventLoopProxy proxy) {
    // target and main_window are captured by reference and must outlive the opener. The proxy is
    // cloned for each window, since the opener can run many times.
    return [&target, context = std::move(context), &main_window,
            proxy = std::move(proxy)]() -> core::Result<std::unique_ptr<UpdaterWindowControl>> {
        auto area = updater_area(main_window);
        if (!area)
            return core::make_error("no screen");
        // The scale comes from the main window, even when the area is the monitor's.
        auto made = UpdaterWindow::create(target, context, *area, main_window.scale_factor(), proxy.clone());
        if (!made)
            return std::unexpected(std::move(made).error());
        return std::unique_ptr<UpdaterWindowControl>(std::move(*made));
    };
}

} // namespace tarnwick::shell
