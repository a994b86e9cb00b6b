/*
 * Builds the main window and its web view, and handles closing, showing and saving the window's
 * geometry. main_window_attributes turns saved settings into window attributes.
 * main_webview_handlers turns the web view's callbacks into events posted through four separate
 * proxies, and build_main_webview wires those handlers and the engine settings into a view placed
 * in the window's box. On close, the geometry is rounded through physical pixels into the
 * settings, which are saved before the window hides or the program quits. Links that leave the app
 * go to xdg-open once external_url accepts them.
 */
#include "shell/main_window.h"

#include "core/build_config.h"
#include "core/env.h"
#include "core/log.h"
#include "core/routes.h"
#include "core/settings.h"
#include "shell/glib_ptr.h"
#include "shell/web_policies.h"
#include "shell_resources.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <png.h>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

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
    // Only saved geometry sets a position. Each saved dimension is raised to the minimum, so a
    // saved 800 by 600 becomes 940 by 600.
    if (settings.window) {
        const auto& saved = *settings.window;
        attributes.inner_size = {std::max(double(saved.width), MIN_INNER_SIZE.width),
                                 std::max(double(saved.height), MIN_INNER_SIZE.height)};
        attributes.position = window::LogicalPosition{double(saved.x), double(saved.y)};
    }
    return attributes;
}

core::Result<std::unique_ptr<window::Window>>
build_main_window(const window::EventLoopTarget& target, const core::Settings& settings, bool start_hidden) {
    return window::Window::create(target, main_window_attributes(settings, start_hidden, window_icon()));
}

webview::WebViewHandlers main_webview_handlers(std::string origin, MainWebViewProxies proxies) {
    webview::WebViewHandlers handlers;
    // The origin of the sending page's URL travels with the message, so the receiver can judge the
    // sender by it.
    handlers.ipc = [proxy = std::move(proxies.message)](std::string message, std::string page_url) {
        proxy.send(events::PageMessage{std::move(message), core::url_origin(page_url)});
    };
    handlers.navigation = [proxy = std::move(proxies.navigation), origin](const std::string& url) {
        switch (main_navigation(url, origin)) {
        case MainNavigation::Allow:
            return webview::Navigation::Allow;
        // The view stays where it is, and the URL goes to the external opener instead.
        case MainNavigation::OpenExternally:
            proxy.send(events::OpenExternal{url});
            return webview::Navigation::Refuse;
        case MainNavigation::Refuse:
            return webview::Navigation::Refuse;
        }
        std::unreachable();
    };
    // Every case returns Refuse, so the view never opens a second window; LoadInPlace instead
    // posts the URL for the main view to load.
    handlers.new_window = [proxy = std::move(proxies.new_window), origin](const std::string& url) {
        switch (main_new_window(url, origin)) {
        case NewWindowAction::LoadInPlace:
            proxy.send(events::LoadUrl{url});
            break;
        case NewWindowAction::OpenExternally:
            proxy.send(events::OpenExternal{url});
            break;
        case NewWindowAction::Nothing:
            break;
        }
        return webview::Navigation::Refuse;
    };
    handlers.permission = permission_policy;
    handlers.download = download_destination;
    handlers.title = [proxy = std::move(proxies.title)](std::string title) {
        proxy.send(events::PageTitle{std::move(title)});
    };
    return handlers;
}

// Test builds can give the engine a fake camera and microphone, so media requests reach the
// permission handler on machines without devices.
static bool test_capture_devices() {
    return core::build_config::test_hooks() && core::env_is_one("TARNWICK_TEST_MOCK_CAPTURE");
}

core::Result<std::unique_ptr<webview::WebView>>
build_main_webview(window::Window& window, std::shared_ptr<webview::WebContext> context,
                   std::string bridge_script, std::string origin, bool devtools, MainWebViewProxies proxies) {
    GtkBox* box = window.default_vbox();
    if (!box)
        return core::make_error("the window's box");
    webview::WebViewOptions options;
    options.initialization_script = std::move(bridge_script);
    options.background = BACKGROUND;
    options.clipboard = true;
    options.devtools = devtools;
    options.handlers = main_webview_handlers(std::move(origin), std::move(proxies));
    // Engine settings are applied after the view is created. Developer extras follow `devtools`,
    // and fake capture devices are used only when test_capture_devices() is true.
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

bool should_apply_zoom(double zoom) {
    // A zoom of 1.005 stays at the engine default, while 1.1 or 0.9 is applied.
    return std::abs(zoom - 1.0) > 0.01;
}

std::optional<window::Icon> decode_icon(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::nullopt;
    if (image.format != PNG_FORMAT_RGBA) { // 8-bit RGBA only: no conversions
        png_image_free(&image);
        return std::nullopt;
    }
    // The stride is four bytes per pixel for RGBA. finish_read is given 0 as its row stride, so it
    // writes the packed rows that PNG_IMAGE_SIZE allocated.
    window::Icon icon{{}, int(image.width), int(image.height), int(PNG_IMAGE_ROW_STRIDE(image))};
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return icon;
}

std::optional<window::Icon> window_icon() {
    return decode_icon(resources::logo_png);
}

static double round_trip(double logical, int scale, double low, double high) {
    // Rounds to whole physical pixels within the bounds, then converts back: 100.3 at scale 2
    // becomes 201 physical pixels, and so 100.5.
    double physical = std::clamp(std::round(logical * scale), low, high);
    return physical / scale;
}

core::WindowGeometry geometry_to_save(int scale, window::LogicalPosition position, window::LogicalSize size) {
    constexpr double int_low = std::numeric_limits<std::int32_t>::min();
    constexpr double int_high = std::numeric_limits<std::int32_t>::max();
    constexpr double size_high = std::numeric_limits<std::uint32_t>::max();
    // A scale below 1 is taken as 1, so round_trip never divides by zero or by a negative number.
    scale = std::max(scale, 1);
    return core::WindowGeometry{
        float(round_trip(position.x, scale, int_low, int_high)),
        float(round_trip(position.y, scale, int_low, int_high)),
        float(round_trip(size.width, scale, 0, size_high)),
        float(round_trip(size.height, scale, 0, size_high)),
    };
}

void save_window_geometry(const window::Window& window, core::Settings& settings) {
    // Minimised and full-screen states leave the settings as they were, so the last normal
    // geometry survives.
    if (window.is_minimized() || window.is_fullscreen())
        return;
    settings.maximized = window.is_maximized();
    // While maximised, the earlier saved geometry is kept rather than the maximised one.
    if (settings.maximized)
        return;
    settings.window = geometry_to_save(window.scale_factor(), window.outer_position(), window.inner_size());
}

bool handle_close_request(window::Window& window, core::Settings& settings, bool may_hide) {
    // Settings are written to disk on every close request, whether the window then hides or the
    // program quits.
    save_window_geometry(window, settings);
    core::save_settings(settings);
    if (!may_hide)
        return true;
    window.set_visible(false);
    return false;
}

void show_main_window(window::Window& window) {
    window.set_visible(true);
    window.set_minimized(false);
    window.focus();
}

void open_external(const std::string& text) {
    auto url = core::external_url(text);
    // Text that external_url rejects is dropped without a log entry.
    if (!url)
        return;
    // An argument vector, never a shell; GLib's intermediate child leaves nothing to reap. The
    // opener gets the URL that was checked, as it serialises, never the page's text.
    const char* argv[] = {"xdg-open", url->c_str(), nullptr};
    GError* error = nullptr;
    // The opener is found through PATH, and its standard streams go to /dev/null.
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                             G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr,
                       &error)) {
        // A failure is only logged, and the GError is freed here.
        TW_WARN(LOG_TARGET, "couldn't open {}: {}", *url, error->message);
        g_error_free(error);
    }
}

} // namespace tarnwick::shell
