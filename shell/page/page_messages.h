#pragma once

#include "core/error.h"
#include "shell/window/event_loop.h"
#include "shell/window/window.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The messages that the main web view's pages post: the web app's page through the bridge, and the
// offline page. Parsing is pure; a message that doesn't parse is dropped whole.
namespace tarnwick::shell {

// Who may be heard: the web app's own pages, the offline page while it is shown, or nobody.
enum class PageSender { MainPage, OfflinePage, Ignored };

// The origin gate. `origin` is the origin of the page that posted (none for an opaque one).
PageSender classify_page_sender(const std::optional<std::string>& origin, std::string_view app_origin,
                                bool offline);

using window::ResizeEdge;

// Exact names only ("North" … "SouthWest"); anything else, or a value that isn't text, is none.
std::optional<ResizeEdge> parse_resize_edge(const nlohmann::json& value);

// The new zoom after a "zoom" message: 1.0 on reset, else current + by, clamped to 0.5 … 3.0 and
// brought to hundredths.
double next_zoom(double current, bool reset, double by);

namespace page {

struct Zoom {
    bool reset = false;
    double by = 0; // 0 when "by" isn't a number
};
struct Open {
    std::string url; // "" when missing or not text
};
struct Focus {};
struct Media {
    bool active = false;
};
// A desktop notification, its texts already cut to their limits.
struct Notify {
    std::string id;    // at most 64 characters; "" when missing
    std::string title; // at most 200 characters; "Tarnwick" when missing (an empty title stays empty)
    std::string body;  // at most 1000 characters
};
struct ActivityReplay {};
struct ToolsReplay {};
struct WindowDrag {};
struct WindowResize {
    std::optional<ResizeEdge> edge;
};
struct WindowMinimize {};
struct WindowMaximize {};
struct WindowFullscreen {};
struct WindowClose {};
struct TitlebarReady {};
struct TitlebarStyle {};
struct CaptureQuality {
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> fps;
    std::optional<bool> audio;
};
struct CaptureDevice {
    std::string id;
    std::string label;
};
// Every member is optional; one of another JSON type counts as missing.
struct CapturePick {
    std::optional<bool> audio;
    std::optional<CaptureQuality> quality;
    std::vector<CaptureDevice> devices; // collect_id_labels of "devices"
};
struct CaptureCancel {};
struct CaptureFailed {
    std::string reason; // "" when missing or not text
};
struct UpdateInstall {};

} // namespace page

using MainPageMessage =
    std::variant<page::Zoom, page::Open, page::Focus, page::Media, page::Notify, page::ActivityReplay,
                 page::ToolsReplay, page::WindowDrag, page::WindowResize, page::WindowMinimize,
                 page::WindowMaximize, page::WindowFullscreen, page::WindowClose, page::TitlebarReady,
                 page::TitlebarStyle, page::CapturePick, page::CaptureCancel, page::CaptureFailed,
                 page::UpdateInstall>;

enum class OfflinePageMessage { Retry, WindowDrag, WindowMinimize, WindowMaximize, WindowClose };

// The posted text as JSON; an error when it isn't JSON or is nested too deep.
core::Result<nlohmann::json> parse_page_body(std::string_view body);

// Reads "id", "title" and "body" of a "notify" message.
page::Notify notification_request(const nlohmann::json& message);

// One camera of "capture:pick": "id" cut to 200 characters and "label" to 120; a member that is
// missing or not a text, or an item that is not an object, gives empty texts.
page::CaptureDevice id_label_list(const nlohmann::json& item);
// The first 32 items of an array, each through id_label_list; nothing for a non-array.
std::vector<page::CaptureDevice> collect_id_labels(const nlohmann::json& devices);

// A message of the web app's page; an error for a missing or unknown "type".
core::Result<MainPageMessage> parse_main_page_message(const nlohmann::json& message);

// A message of the offline page; an error for every other type.
core::Result<OfflinePageMessage> parse_offline_page_message(const nlohmann::json& message);

} // namespace tarnwick::shell
