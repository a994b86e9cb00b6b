/*
 * Opens a small window that shows one of the program's own HTML pages. The window is built hidden
 * and filled with the page's background colour, then the web view goes into its box and the HTML
 * is loaded. A first-load callback shows and focuses the window, and an end of the web process
 * asks it to close. Both callbacks hold a raw pointer to the window, which the returned PageWindow
 * keeps alive.
 */
#include "shell/main_window/page_window.h"

#include "core/log.h"

namespace tarnwick::shell {

core::Result<PageWindow> open_page_window(const window::EventLoopTarget& target,
                                          window::WindowAttributes attributes,
                                          std::shared_ptr<webview::WebContext> context,
                                          webview::WebViewOptions options, const std::string& html,
                                          std::string name) {
    // Forced hidden whatever the caller passed, so the window appears only from the first-load
    // callback.
    attributes.visible = false;
    // The page's colour is given without its alpha, since the window takes only red, green and
    // blue.
    attributes.background =
        window::Rgb{options.background.red, options.background.green, options.background.blue};
    auto window = window::Window::create(target, attributes);
    if (!window)
        return std::unexpected(std::move(window).error());
    GtkBox* box = (*window)->default_vbox();
    if (!box)
        return core::make_error("the window has no box");
    auto view = webview::WebView::create(box, std::move(context), std::move(options));
    if (!view)
        return std::unexpected(std::move(view).error());
    (*view)->load_html(html, "");
    // The callback lives in the web view, which goes before the window.
    (*view)->after_first_load(
        [shown = window->get()] {
            shown->set_visible(true);
            shown->focus();
        },
        PAGE_WINDOW_SHOW_WAIT);
    // Nothing runs behind the last picture now; the window goes the way its close button takes it.
    (*view)->set_web_process_end_handler(
        [shown = window->get(), name = std::move(name)](webview::WebProcessEnd end, const std::string&) {
            TW_ERROR("tarnwick_native", "{}'s web process {}", name, webview::web_process_end_text(end));
            // The window is asked to close rather than destroyed here; its owner handles the close
            // like a user's click.
            shown->request_close();
        });
    return PageWindow{std::move(*window), std::move(*view)};
}

} // namespace tarnwick::shell
