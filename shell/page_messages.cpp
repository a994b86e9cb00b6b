#include "shell/page_messages.h"

#include <algorithm>
#include <cmath>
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

core::Result<json> parse_page_body(std::string_view body) {
    auto value = json::parse(body, nullptr, false);
    if (value.is_discarded())
        return core::make_error("not JSON");
    return value;
}

static std::string_view message_type(const json& message) {
    if (!message.is_object())
        return {};
    auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

static const json& member(const json& message, const char* name) {
    static const json missing;
    auto found = message.find(name);
    return found == message.end() ? missing : *found;
}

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

} // namespace tarnwick::shell
