/*
 * Builds and drives the real picker window. open takes the geometry from the main window and
 * creates an undecorated window, transient for the main one, that holds a web view. The web view
 * loads the bundled picker page with the initial object injected, and the page's messages go to
 * the event loop as PickerMessage events. follow_main_window later applies the same geometry
 * again, and show_sources pushes source lists into the page by script. WindowPickerHost exposes
 * open through the PickerHost interface.
 */
#include "shell/share/picker_window.h"

#include "shell/main_window/icon.h"
#include "shell/main_window/page_window.h"
#include "shell/main_window/web_policies.h"
#include "shell_resources.h"

namespace tarnwick::shell {

static constexpr webview::Rgba PICKER_BACKGROUND{0x31, 0x33, 0x38, 0xff};

MainWindowFrame main_window_frame(const window::Window& main) {
    auto position = main.outer_position();
    auto size = main.inner_size();
    // A scale factor below 1 is raised to 1, so the later divisions by the scale never divide by
    // zero or by a negative value.
    return {position.x, position.y, size.width, size.height, double(std::max(main.scale_factor(), 1))};
}

std::string picker_initialization_script(const std::string& initial_object) {
    // initial_object is inserted as it is, so it must be a valid JavaScript expression; the
    // compact JSON from picker_initial_object is one.
    return "window.__TARNWICK_PICKER = " + initial_object + ";";
}

// The window layer works in logical pixels; the geometry is physical.
static window::LogicalPosition logical_position(const PickerGeometry& geometry, double scale) {
    // Dividing by the same scale that picker_geometry multiplied by reverses the conversion,
    // except for the rounding done there.
    return {geometry.x / scale, geometry.y / scale};
}

static window::LogicalSize logical_size(const PickerGeometry& geometry, double scale) {
    return {geometry.width / scale, geometry.height / scale};
}

static window::WindowAttributes picker_attributes(const window::Window& main, const PickerGeometry& geometry,
                                                  double scale) {
    window::WindowAttributes attributes;
    attributes.title = PICKER_TITLE;
    attributes.icon = window_icon();
    attributes.inner_size = logical_size(geometry, scale);
    attributes.position = logical_position(geometry, scale);
    attributes.resizable = false;
    attributes.decorations = false; // the page draws its own header and close button
    // The attributes keep a pointer to main, and the picker keeps a reference to it, so the main
    // window has to outlive the picker.
    attributes.transient_for = &main;
    attributes.skip_taskbar_and_pager = true;
    return attributes;
}

core::Result<std::unique_ptr<PickerWindow>> PickerWindow::open(const window::EventLoopTarget& target,
                                                               const window::Window& main,
                                                               std::shared_ptr<webview::WebContext> context,
                                                               const std::string& initial_object,
                                                               std::uint64_t request, EventLoopProxy proxy) {
    MainWindowFrame frame = main_window_frame(main);
    webview::WebViewOptions options;
    options.initialization_script = picker_initialization_script(initial_object);
    options.background = PICKER_BACKGROUND;
    // The picker's web view shows only our own document, so its messages need no origin test.
    options.handlers = local_webview_handlers(
        [proxy = std::move(proxy)](std::string body) { proxy.send(events::PickerMessage{std::move(body)}); });
    auto made = open_page_window(target, picker_attributes(main, picker_geometry(frame), frame.scale),
                                 std::move(context), std::move(options),
                                 std::string(resources::picker_html_text()), "the screen share picker");
    // The error is passed on unchanged, and no picker object is created.
    if (!made)
        return std::unexpected(std::move(made).error());
    // Focus moves into the web view so that the page receives key input straight away.
    gtk_widget_grab_focus(GTK_WIDGET(made->view->get()));
    return std::unique_ptr<PickerWindow>(
        new PickerWindow(request, main, std::move(made->window), std::move(made->view)));
}

PickerWindow::~PickerWindow() {
    // Clearing the flag here, before the member destructors close the view and the window, stops
    // the listing threads earlier; the base destructor clears it again, which has no further
    // effect.
    stop_sources();
}

void PickerWindow::follow_main_window() {
    MainWindowFrame frame = main_window_frame(m_main);
    PickerGeometry geometry = picker_geometry(frame);
    m_window->set_outer_position(logical_position(geometry, frame.scale));
    m_window->set_inner_size(logical_size(geometry, frame.scale));
}

void PickerWindow::show_sources(const std::string& json) {
    (void)m_view->evaluate_script("window.__pickerSources && window.__pickerSources(" + json + ")");
}

core::Result<std::unique_ptr<PickerControl>> WindowPickerHost::open_picker(const std::string& initial_object,
                                                                           std::uint64_t request) {
    // Each picker gets its own clone of the proxy, which moves into its message handler.
    auto picker = PickerWindow::open(m_target, m_main, m_context, initial_object, request, m_proxy.clone());
    if (!picker)
        return std::unexpected(std::move(picker).error());
    // The result is returned as a base-class pointer; the virtual destructor still runs
    // PickerWindow's destructor.
    return std::unique_ptr<PickerControl>(std::move(*picker));
}

} // namespace tarnwick::shell
