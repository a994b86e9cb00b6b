/*
 * Parses what main web view pages post and carries it out on the App. handle_page_message runs the
 * chain: the body becomes bounded JSON, the origin gate picks a sender, that sender's parser reads
 * the "type", and act_on_main_page or act_on_offline_page performs it. The actions work through
 * the App's main window, main web view, settings, tray, proxy and stored activities, and a close
 * request can set `flow` to exit. A failure at any step drops the message with no reply or log.
 */
#include "shell/page_messages.h"

#include "core/json_depth.h"
#include "core/settings.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/connectivity.h"
#include "shell/main_window.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace tarnwick::shell {

using nlohmann::json;

PageSender classify_page_sender(const std::optional<std::string>& origin, std::string_view app_origin,
                                bool offline) {
    // The web app's own page is heard as such even while the offline page is shown.
    if (origin && *origin == app_origin)
        return PageSender::MainPage;
    return offline ? PageSender::OfflinePage : PageSender::Ignored;
}

std::optional<ResizeEdge> parse_resize_edge(const json& value) {
    static constexpr std::pair<std::string_view, ResizeEdge> edges[] = {
        {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
        {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
        {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
        {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
    };
    if (!value.is_string())
        return std::nullopt;
    const auto& name = value.get_ref<const std::string&>();
    for (auto [edge_name, edge] : edges) {
        if (name == edge_name)
            return edge;
    }
    return std::nullopt;
}

double next_zoom(double current, bool reset, double by) {
    if (reset)
        return 1.0;
    // std::round takes halves away from zero.
    return std::round(std::clamp(current + by, 0.5, 3.0) * 100.0) / 100.0;
}

core::Result<json> parse_page_body(std::string_view body) { return core::parse_json_bounded(body); }

static std::string_view message_type(const json& message) {
    if (!message.is_object())
        return {};
    auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

// A missing name gives a reference to one static null value, so callers can test its type without
// checking presence first, and the reference stays valid. nlohmann's find on a non-object also
// gives end(), so a non-object message reads as all-missing.
static const json& member(const json& message, const char* name) {
    static const json missing;
    auto found = message.find(name);
    return found == message.end() ? missing : *found;
}

// Only a JSON boolean true counts; 1, "true" or a missing member give false.
static bool is_true(const json& value) {
    return value.is_boolean() && value.get<bool>();
}

static page::Zoom zoom_message(const json& message) {
    const auto& by = member(message, "by");
    return {.reset = is_true(member(message, "reset")), .by = by.is_number() ? by.get<double>() : 0.0};
}

static page::Open open_message(const json& message) {
    const auto& url = member(message, "url");
    return {.url = url.is_string() ? url.get<std::string>() : std::string()};
}

core::Result<MainPageMessage> parse_main_page_message(const json& message) {
    auto type = message_type(message);
    if (type.empty())
        return core::make_error("no message type");
    if (type == "zoom")
        return zoom_message(message);
    if (type == "open")
        return open_message(message);
    if (type == "focus")
        return page::Focus{};
    if (type == "media")
        return page::Media{.active = is_true(member(message, "active"))};
    // The notify texts are read by notification_request and wrapped here, to be moved out when the
    // message is acted on.
    if (type == "notify")
        return page::Notify{.request = notification_request(message)};
    if (type == "rpc:replay")
        return page::ActivityReplay{};
    if (type == "tools:replay")
        return page::ToolsReplay{};
    if (type == "window:drag")
        return page::WindowDrag{};
    if (type == "window:resize")
        return page::WindowResize{.edge = parse_resize_edge(member(message, "edge"))};
    if (type == "window:minimize")
        return page::WindowMinimize{};
    if (type == "window:maximize")
        return page::WindowMaximize{};
    if (type == "window:fullscreen")
        return page::WindowFullscreen{};
    if (type == "window:close")
        return page::WindowClose{};
    if (type == "titlebar:ready")
        return page::TitlebarReady{};
    if (type == "titlebar:style")
        return page::TitlebarStyle{};
    // The pick and failure messages copy the whole object; their members are left to whoever reads
    // the message later.
    if (type == "capture:pick")
        return page::CapturePick{.message = message};
    if (type == "capture:cancel")
        return page::CaptureCancel{};
    if (type == "capture:failed")
        return page::CaptureFailed{.message = message};
    if (type == "update:install")
        return page::UpdateInstall{};
    return core::make_error("unknown message type {}", type);
}

core::Result<OfflinePageMessage> parse_offline_page_message(const json& message) {
    static constexpr std::pair<std::string_view, OfflinePageMessage> types[] = {
        {"retry", OfflinePageMessage::Retry},
        {"window:drag", OfflinePageMessage::WindowDrag},
        {"window:minimize", OfflinePageMessage::WindowMinimize},
        {"window:maximize", OfflinePageMessage::WindowMaximize},
        {"window:close", OfflinePageMessage::WindowClose},
    };
    auto type = message_type(message);
    for (auto [name, kind] : types) {
        if (type == name)
            return kind;
    }
    return core::make_error("not an offline page message: {}", type);
}

// What both pages may ask of the main window.
static void focus_main_window(window::Window& window) {
    // Un-minimising happens whether or not the window is visible; only the focus call depends on
    // visibility.
    window.set_minimized(false);
    // A window hidden in the tray stays hidden.
    if (window.is_visible())
        window.focus();
}

// Reads the current state and asks for the opposite, so two maximize messages in a row restore the
// window.
static void toggle_maximized(window::Window& window) {
    window.set_maximized(!window.is_maximized());
}

static void toggle_fullscreen(window::Window& window) {
    window.set_fullscreen(!window.is_fullscreen());
}

// The setting is updated first, so the web view and the saved settings get the same clamped,
// rounded value. For example, zoom 1.0 with by 0.1 sets 1.1 in both.
static void apply_zoom(App& app, const page::Zoom& zoom) {
    app.settings.zoom = next_zoom(app.settings.zoom, zoom.reset, zoom.by);
    app.main_webview->set_zoom(app.settings.zoom);
    core::save_settings(app.settings); // a failure leaves the zoom applied for this run
}

// Dispatches on the variant's alternative at compile time; alternatives without a branch do
// nothing here. `message` is taken by non-const reference so that a notify request can be moved
// out of it.
static void act_on_main_page(App& app, MainPageMessage& message, window::ControlFlow& flow) {
    auto& window = *app.main_window;
    std::visit(
        [&](auto& item) {
            using M = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<M, page::Zoom>) {
                apply_zoom(app, item);
            } else if constexpr (std::is_same_v<M, page::Open>) {
                open_external(item.url);
            } else if constexpr (std::is_same_v<M, page::Focus>) {
                focus_main_window(window);
            } else if constexpr (std::is_same_v<M, page::Notify>) {
                // The request is moved out; the variant is not read again after this visit.
                spawn_notification(std::move(item.request), app.proxy.clone());
            } else if constexpr (std::is_same_v<M, page::ActivityReplay>) {
                // Resends every stored activity payload on the "activity" channel.
                for (const auto& [socket_id, payload] : app.activities)
                    send_to_page(*app.main_webview, "activity", payload);
            } else if constexpr (std::is_same_v<M, page::WindowDrag>) {
                window.begin_move_drag();
            } else if constexpr (std::is_same_v<M, page::WindowResize>) {
                // An edge name that didn't parse leaves the window alone.
                if (item.edge)
                    window.begin_resize_drag(*item.edge);
            } else if constexpr (std::is_same_v<M, page::WindowMinimize>) {
                window.set_minimized(true);
            } else if constexpr (std::is_same_v<M, page::WindowMaximize>) {
                toggle_maximized(window);
            } else if constexpr (std::is_same_v<M, page::WindowFullscreen>) {
                toggle_fullscreen(window);
            } else if constexpr (std::is_same_v<M, page::WindowClose>) {
                // Hiding is offered only when there is a tray and the setting asks for it. The
                // loop exits with 0 only when handle_close_request returns true.
                bool may_hide = app.tray && app.settings.minimize_to_tray;
                if (handle_close_request(window, app.settings, may_hide))
                    flow.set_exit(0);
            } else if constexpr (std::is_same_v<M, page::TitlebarReady>) {
                // Answers with the current focused, fullscreen and maximized state so the page's
                // title bar starts in step.
                send_to_page(*app.main_webview, "titlebar", titlebar_state(window));
            }
            // "media" and "titlebar:style" ask for nothing; the streaming-tools replay, the
            // screen-share messages and the update install go to their owners where the
            // program has them.
        },
        message);
}

// The offline page gets a smaller set: no zoom, focus, fullscreen or resize, and a retry in place
// of the app's messages.
static void act_on_offline_page(App& app, OfflinePageMessage message, window::ControlFlow& flow) {
    auto& window = *app.main_window;
    switch (message) {
    case OfflinePageMessage::Retry:
        // Starts a probe of the app's origin with a clone of the event proxy and returns at once;
        // the result is not awaited here.
        spawn_connectivity_probe(app.origin, app.proxy.clone());
        return;
    case OfflinePageMessage::WindowDrag:
        window.begin_move_drag();
        return;
    case OfflinePageMessage::WindowMinimize:
        window.set_minimized(true);
        return;
    case OfflinePageMessage::WindowMaximize:
        toggle_maximized(window);
        return;
    case OfflinePageMessage::WindowClose:
        // Unlike the app's own close, nothing is saved.
        flow.set_exit(0);
        return;
    }
}

// The body is parsed before the origin is looked at, and the sender is judged by app.offline as it
// stands at this call.
void handle_page_message(App& app, std::string_view body, const std::optional<std::string>& origin,
                         window::ControlFlow& flow) {
    auto parsed = parse_page_body(body);
    if (!parsed)
        return;
    // For example, the app's origin while offline still goes to the main page parser, and no
    // origin while online is ignored.
    switch (classify_page_sender(origin, app.origin, app.offline)) {
    case PageSender::MainPage:
        if (auto message = parse_main_page_message(*parsed))
            act_on_main_page(app, *message, flow);
        return;
    case PageSender::OfflinePage:
        if (auto message = parse_offline_page_message(*parsed))
            act_on_offline_page(app, *message, flow);
        return;
    case PageSender::Ignored:
        return;
    }
}

} // namespace tarnwick::shell
