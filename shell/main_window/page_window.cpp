#include "shell/main_window/page_window.h"

namespace tarnwick::shell {

core::Result<PageWindow> open_page_window(const window::EventLoopTarget& target,
                                          window::WindowAttributes attributes,
                                          std::shared_ptr<webview::WebContext> context,
                                          webview::WebViewOptions options, const std::string& html) {
    attributes.visible = false;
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
    return PageWindow{std::move(*window), std::move(*view)};
}

} // namespace tarnwick::shell
