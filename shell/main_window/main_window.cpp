/*
 * Builds the main window and its web view, and turns the web view's callbacks into events sent
 * through cloned event-loop proxies. The window is created hidden and shown only after the web
 * view is inside it. MainWindow then owns both; when the web process ends, it plans a pause from
 * how soon the last reload failed and reloads, either its own HTML or an address. The offline-page
 * HTML, the count of ends in a row and the time of the last reload are the state shared between
 * the load methods and that reload path.
 */
#include "shell/main_window/main_window.h"

#include "core/build_config.h"
#include "core/env.h"
#include "core/log.h"
#include "core/routes.h"
#include "core/settings.h"
#include "shell/main_window/geometry.h"
#include "shell/main_window/icon.h"
#include "shell/main_window/web_policies.h"
#include "shell/main_window/web_process_recovery.h"
#include "shell/page/bridge.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

// Saved geometry overrides the default size and adds a position; without a saved geometry the
// window gets DEFAULT_INNER_SIZE and no position.
window::WindowAttributes main_window_attributes(const core::Settings& settings, bool start_hidden,
                                                std::optional<window::Icon> icon) {
    window::WindowAttributes attributes;
    attributes.title = WINDOW_TITLE;
    attributes.icon = std::move(icon);
    attributes.inner_size = DEFAULT_INNER_SIZE;
    attributes.min_inner_size = MIN_INNER_SIZE;
    attributes.decorations = settings.native_title_bar;
    attributes.visible = !start_hidden;
    attributes.maximized = settings.maximized;
    if (settings.window) {
        const auto& saved = *settings.window;
        // Each saved dimension is raised to the minimum, e.g. a saved 800 by 500 becomes 940 by
        // 560.
        attributes.inner_size = {std::max(double(saved.width), MIN_INNER_SIZE.width),
                                 std::max(double(saved.height), MIN_INNER_SIZE.height)};
        attributes.position = window::LogicalPosition{double(saved.x), double(saved.y)};
    }
    return attributes;
}

webview::WebViewHandlers main_webview_handlers(std::string origin, MainWebViewProxies proxies) {
    webview::WebViewHandlers handlers;
    // Each page message is tagged with the origin of the page that sent it, not its full address.
    handlers.ipc = [proxy = std::move(proxies.message)](std::string message, std::string page_url) {
        proxy.send(events::PageMessage{std::move(message), core::url_origin(page_url)});
    };
    handlers.navigation = [proxy = std::move(proxies.navigation), origin](const std::string& url) {
        switch (main_navigation(url, origin)) {
        case MainNavigation::Allow:
            return webview::Navigation::Allow;
        case MainNavigation::OpenExternally:
            // The external opener gets the address through the event loop, and the view itself
            // stays where it is.
            proxy.send(events::OpenExternal{url});
            return webview::Navigation::Refuse;
        case MainNavigation::Refuse:
            return webview::Navigation::Refuse;
        }
        // Every enumerator returns above, so control never reaches here.
        std::unreachable();
    };
    // Foreign frames act only on a user input, once for each: a new window or a download. The
    // app's own requests use up their input too, so a frame handed the same gesture gets nothing.
    auto gate = std::make_shared<GestureGate>();
    handlers.new_window = [proxy = std::move(proxies.new_window), origin,
                           gate](const webview::PageRequest& request) {
        const std::string& url = request.url;
        NewWindowAction action = main_new_window(url, origin);
        // The gate is asked before the origin check, so every request, from the app or not, uses
        // up its gesture.
        bool fresh = gate->take(request.gesture);
        if (!from_app(request, origin)) {
            if (!fresh) {
                TW_DEBUG(LOG_TARGET, "a frame's new window without a user gesture: {}", url);
                return webview::Navigation::Refuse;
            }
            // A foreign frame's action is decided again without the origin, so even an app address
            // from such a frame can never load in place.
            action = foreign_new_window(url);
        }
        switch (action) {
        case NewWindowAction::LoadInPlace:
            proxy.send(events::LoadUrl{url});
            break;
        case NewWindowAction::OpenExternally:
            proxy.send(events::OpenExternal{url});
            break;
        case NewWindowAction::Nothing:
            break;
        }
        // The engine's own new window is always refused; any effect happens only through the event
        // sent above.
        return webview::Navigation::Refuse;
    };
    handlers.permission = permission_policy;
    handlers.download = [origin, gate](const webview::PageRequest& source,
                                       std::filesystem::path& destination) {
        bool fresh = gate->take(source.gesture);
        // The app's downloads pass without a gesture; a foreign frame's need a fresh one.
        if (!from_app(source, origin) && !fresh) {
            TW_DEBUG(LOG_TARGET, "a frame's download without a user gesture: {}", source.url);
            return false;
        }
        // download_destination may rewrite `destination` in place; the engine uses the changed
        // path.
        return download_destination(source.url, destination);
    };
    handlers.title = [proxy = std::move(proxies.title)](std::string title) {
        proxy.send(events::PageTitle{std::move(title)});
    };
    return handlers;
}

// Test builds can give the engine a fake camera and microphone, so media requests reach the
// permission handler on machines without devices.
static bool test_capture_devices() {
    // Both conditions are needed: the hooks compiled into the build and the variable set to one.
    return core::build_config::test_hooks() && core::env_is_one("TARNWICK_TEST_MOCK_CAPTURE");
}

static core::Result<std::unique_ptr<webview::WebView>>
build_main_webview(window::Window& window, std::shared_ptr<webview::WebContext> context,
                   std::string bridge_script, std::string origin, bool devtools, MainWebViewProxies proxies) {
    GtkBox* box = window.default_vbox();
    // The error text begins "the window's box", as create's callers are told.
    if (!box)
        return core::make_error("the window's box");
    webview::WebViewOptions options;
    options.initialization_script = std::move(bridge_script);
    options.background = BACKGROUND;
    options.clipboard = true;
    options.devtools = devtools;
    // Embedded frames of other sites load inside the page; the policy is the main frame's.
    options.navigation_scope = webview::NavigationScope::MainFrame;
    // The origin is moved in here, after the other options, because main_webview_handlers takes
    // its own copy into each lambda.
    options.handlers = main_webview_handlers(std::move(origin), std::move(proxies));
    auto view = webview::WebView::create(box, std::move(context), std::move(options));
    if (!view)
        return core::make_error("the web view: {}", view.error().message);
    (*view)->apply(webview::EngineSettings{
        .media_stream = true,
        .webrtc = true,
        .media_source = true,
        .encrypted_media = true,
        .autoplay_without_gesture = true,
        .developer_extras = devtools,
        .mock_capture_devices = test_capture_devices(),
    });
    return view;
}

// Zoom values within 0.01 of 1.0 are left alone: 1.005 gives false, 1.1 gives true.
bool should_apply_zoom(double zoom) {
    return std::abs(zoom - 1.0) > 0.01;
}

bool handle_close_request(window::Window& window, core::Settings& settings, bool may_hide) {
    // Geometry goes into the settings before they are written, so the file holds the window's last
    // state.
    save_window_geometry(window, settings);
    // A failed save is only logged; the close still goes ahead.
    if (auto saved = core::save_settings(settings); !saved)
        TW_INFO(LOG_TARGET, "couldn't save the settings: {}", saved.error().message);
    if (!may_hide)
        return true;
    // The window is hidden rather than destroyed, and false tells the caller the program keeps
    // running.
    window.set_visible(false);
    return false;
}

void show_main_window(window::Window& window) {
    window.set_visible(true);
    window.set_minimized(false);
    window.focus();
}

core::Result<std::unique_ptr<MainWindow>> MainWindow::create(const window::EventLoopTarget& target,
                                                             const core::Settings& settings,
                                                             MainWindowOptions options,
                                                             const EventLoopProxy& proxy) {
    // Built unmapped and shown once it holds its web view: a web view built into a mapped window is
    // realised on its own first, which the start-up pays for before the page is asked for.
    auto attributes = main_window_attributes(settings, options.start_hidden, window_icon());
    // The visibility asked for is remembered here, then the window is built hidden regardless.
    const bool show_when_built = attributes.visible;
    attributes.visible = false;
    auto window = window::Window::create(target, attributes);
    if (!window)
        return core::make_error("the window: {}", window.error().message);
    // Each handler gets its own clone of the proxy, in the order message, navigation, new window,
    // title.
    auto view = build_main_webview(**window, std::move(options.context), std::move(options.bridge_script),
                                   options.origin, options.devtools,
                                   {proxy.clone(), proxy.clone(), proxy.clone(), proxy.clone()});
    // The web view's error is passed on unchanged, and the already built window is dropped with
    // the returned error.
    if (!view)
        return std::unexpected(std::move(view).error());
    if (show_when_built)
        (*window)->set_visible(true);
    // The constructor is private, so the object is built with new here rather than through
    // make_unique.
    return std::unique_ptr<MainWindow>(new MainWindow(
        std::move(*window), std::move(*view), std::move(options.origin), std::move(options.start_url)));
}

MainWindow::MainWindow(std::unique_ptr<window::Window> window, std::unique_ptr<webview::WebView> view,
                       std::string origin, std::string start_url)
    : m_window(std::move(window)), m_view(std::move(view)), m_origin(std::move(origin)),
      m_start_url(std::move(start_url)) {
    // The handler captures this and is stored in m_view, which this object owns.
    m_view->set_web_process_end_handler(
        [this](webview::WebProcessEnd end, const std::string& url) { on_web_process_ended(end, url); });
}

// The page, its bridge and the title bar are gone with the web process; a load brings them back
// in a new one.
void MainWindow::on_web_process_ended(webview::WebProcessEnd end, const std::string& shown) {
    TW_ERROR(LOG_TARGET, "the main window's web process {}", webview::web_process_end_text(end));
    // ran is the time since the last reload started, and stays empty before the first reload.
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> ran;
    if (m_last_reload)
        ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_last_reload);
    // plan_reload takes the ends in a row so far and that time, and gives back the pause and the
    // new count.
    ReloadPlan plan = plan_reload(m_ends_in_a_row, ran);
    m_ends_in_a_row = plan.ends_in_a_row;
    // When the view last showed our own HTML and the page that ended is about:blank, that same
    // HTML is loaded again instead of an address.
    if (m_shown_html && shown == "about:blank") {
        TW_INFO(LOG_TARGET, "showing the offline page again in {} ms", plan.pause.count());
        // The HTML is copied into the callback, so a later change to m_shown_html does not alter
        // what this reload loads.
        m_reload.start(guint(plan.pause.count()), [this, html = *m_shown_html] {
            // The time is taken when the reload runs, not when the process ended, so the next ran
            // measures how long the reloaded page lived.
            m_last_reload = std::chrono::steady_clock::now();
            m_view->load_html(html, "");
        });
        return;
    }
    // address_to_reload chooses, with the app's origin, between the address that was shown and
    // m_start_url.
    std::string url = address_to_reload(shown, m_origin, m_start_url);
    TW_INFO(LOG_TARGET, "loading {} again in {} ms", url, plan.pause.count());
    m_reload.start(guint(plan.pause.count()), [this, url] {
        m_last_reload = std::chrono::steady_clock::now();
        if (auto loaded = m_view->load_url(url); !loaded)
            TW_WARN(LOG_TARGET, "couldn't load {}: {}", url, loaded.error().message);
    });
}

void MainWindow::show() {
    show_main_window(*m_window);
}

void MainWindow::bring_forward() {
    // Only the minimised state and focus change; visibility is left as it is.
    m_window->set_minimized(false);
    // The window layer ignores focus for a hidden window, so one in the tray stays there.
    m_window->focus();
}

void MainWindow::hide() {
    m_window->set_visible(false);
}

bool MainWindow::is_visible() const {
    return m_window->is_visible();
}

bool MainWindow::is_minimized() const {
    return m_window->is_minimized();
}

void MainWindow::load_url(const std::string& url) {
    m_reload.stop(); // this load brings the page back as well
    // Cleared so that a later end of the web process reloads an address, not the offline page.
    m_shown_html.reset();
    // Page-given addresses and deep links: a failure is no fault of ours.
    if (auto loaded = m_view->load_url_in_turn(url); !loaded)
        TW_DEBUG(LOG_TARGET, "couldn't load {}: {}", url, loaded.error().message);
}

void MainWindow::load_html(std::string_view html) {
    m_reload.stop();
    // Stored before loading, so an end of the web process during or after the load can show the
    // same HTML again.
    m_shown_html = std::string(html);
    m_view->load_html(*m_shown_html, "");
}

void MainWindow::set_page_title(std::string_view page_title) {
    // An empty or blank page title gives the window the program's name instead.
    m_window->set_title(window_title_for(std::string(page_title)));
}

void MainWindow::set_zoom(double zoom) {
    m_view->set_zoom(zoom);
}

void MainWindow::begin_move_drag() {
    m_window->begin_move_drag();
}

void MainWindow::begin_resize_drag(window::ResizeEdge edge) {
    m_window->begin_resize_drag(edge);
}

void MainWindow::minimize() {
    m_window->set_minimized(true);
}

void MainWindow::toggle_maximized() {
    // Maximising and full screen both flip from the window's current state, not from any state
    // kept here.
    m_window->set_maximized(!m_window->is_maximized());
}

void MainWindow::toggle_fullscreen() {
    m_window->set_fullscreen(!m_window->is_fullscreen());
}

void MainWindow::push_titlebar_state() {
    send_to_page("titlebar", titlebar_state(*m_window));
}

void MainWindow::save_geometry(core::Settings& settings) const {
    save_window_geometry(*m_window, settings);
}

bool MainWindow::close(core::Settings& settings, bool may_hide) {
    return handle_close_request(*m_window, settings, may_hide);
}

// The qualified name calls the free function with the web view, not this member again.
void MainWindow::send_to_page(std::string_view channel, const nlohmann::json& payload) {
    shell::send_to_page(*m_view, channel, payload);
}

void MainWindow::show_page_banner(std::string_view label, std::string_view button,
                                  const nlohmann::json& action) {
    shell::show_page_banner(*m_view, label, button, action);
}

} // namespace tarnwick::shell
