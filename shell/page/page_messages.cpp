/*
 * Turns the JSON that main web view pages post into typed messages, without acting on them or
 * keeping state. parse_page_body gives bounded JSON, classify_page_sender picks which parser
 * applies, and parse_main_page_message or parse_offline_page_message reads the "type" text. The
 * per-type readers take members through core helpers, where a member of the wrong JSON type counts
 * as missing, and cut notification and device texts to fixed limits with core::first_code_points.
 */
#include "shell/page/page_messages.h"

#include "core/json_depth.h"
#include "core/json_fields.h"
#include "core/utf8.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick::shell {

using nlohmann::json;

// Only an exact string match with `app_origin` makes the main page. An opaque origin (none) or any
// other origin is heard as the offline page while `offline` is set, and is ignored otherwise.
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
    // Matching is exact and case-sensitive, so "north" or "North " gives none, as do numbers and
    // null.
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
    return core::parse_json_bounded(body);
}

// Gives an empty view for a non-object, a missing "type" or a non-text type, so callers treat ""
// as missing too. The view points into `message` and lives only as long as it does.
static std::string_view message_type(const json& message) {
    if (!message.is_object())
        return {};
    auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return {};
    return type->get_ref<const std::string&>();
}

using core::is_true;
using core::member;
using core::text_member;

// Only a JSON boolean gives a value; "true" as text or 1 gives none.
static std::optional<bool> bool_member(const json& message, std::string_view name) {
    const auto& value = member(message, name);
    if (!value.is_boolean())
        return std::nullopt;
    return value.get<bool>();
}

static page::Zoom zoom_message(const json& message) {
    const auto& by = member(message, "by");
    return {.reset = is_true(member(message, "reset")), .by = by.is_number() ? by.get<double>() : 0.0};
}

static page::Open open_message(const json& message) {
    return {.url = text_member(message, "url").value_or("")};
}

// The limits go to core::first_code_points after the text is read, so a longer title is kept to
// its first 200 rather than refused.
page::Notify notification_request(const json& message) {
    return {
        .id = std::string(core::first_code_points(text_member(message, "id").value_or(""), 64)),
        .title =
            std::string(core::first_code_points(text_member(message, "title").value_or("Tarnwick"), 200)),
        .body = std::string(core::first_code_points(text_member(message, "body").value_or(""), 1000)),
    };
}

static page::CapturePick capture_pick_message(const json& message) {
    page::CapturePick pick{.audio = bool_member(message, "audio")};
    // `quality` is filled only for an object; any other "quality" leaves it empty. An object with
    // no usable members still gives a CaptureQuality whose fields are all none.
    if (const auto& quality = member(message, "quality"); quality.is_object()) {
        pick.quality = page::CaptureQuality{
            .height = core::non_negative_integer(member(quality, "height")),
            .fps = core::non_negative_integer(member(quality, "fps")),
            .audio = bool_member(quality, "audio"),
        };
    }
    pick.devices = collect_id_labels(member(message, "devices"));
    return pick;
}

static std::string cut_text_member(const json& item, std::string_view key, std::size_t characters) {
    if (!item.is_object())
        return "";
    return std::string(core::first_code_points(text_member(item, key).value_or(""), characters));
}

page::CaptureDevice id_label_list(const json& item) {
    return {.id = cut_text_member(item, "id", 200), .label = cut_text_member(item, "label", 120)};
}

std::vector<page::CaptureDevice> collect_id_labels(const json& devices) {
    // For example, 40 items keep the first 32. A non-object item still takes one of the 32 places,
    // with an empty id and label.
    constexpr std::size_t most = 32;
    std::vector<page::CaptureDevice> cameras;
    if (!devices.is_array())
        return cameras;
    for (const auto& item : devices) {
        if (cameras.size() == most)
            break;
        cameras.push_back(id_label_list(item));
    }
    return cameras;
}

core::Result<MainPageMessage> parse_main_page_message(const json& message) {
    auto type = message_type(message);
    // An empty type covers a non-object message, a missing or non-text "type", and "" itself.
    if (type.empty())
        return core::make_error("no message type");
    // Types are compared whole and in this order, and the names are case-sensitive. An unknown
    // type becomes an error that carries its text.
    if (type == "zoom")
        return zoom_message(message);
    if (type == "open")
        return open_message(message);
    if (type == "focus")
        return page::Focus{};
    if (type == "media")
        return page::Media{.active = is_true(member(message, "active"))};
    if (type == "notify")
        return notification_request(message);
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
        return capture_pick_message(message);
    if (type == "capture:cancel")
        return page::CaptureCancel{};
    if (type == "capture:failed")
        return page::CaptureFailed{.reason = text_member(message, "reason").value_or("")};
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
    // An empty type matches no entry, so it also becomes the error, with nothing after the colon.
    auto type = message_type(message);
    for (auto [name, kind] : types) {
        if (type == name)
            return kind;
    }
    return core::make_error("not an offline page message: {}", type);
}

} // namespace tarnwick::shell
