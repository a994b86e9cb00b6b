#pragma once

#include "core/error.h"
#include "shell/notifications.h"
#include "shell/window/event_loop.h"
#include "shell/window/window.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
struct Notify {
    NotificationRequest request;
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
// The screen-share messages keep their whole object for the pick flow to read.
struct CapturePick {
    nlohmann::json message;
};
struct CaptureCancel {};
struct CaptureFailed {
    nlohmann::json message;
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

// A message of the web app's page; an error for a missing or unknown "type".
core::Result<MainPageMessage> parse_main_page_message(const nlohmann::json& message);

// A message of the offline page; an error for every other type.
core::Result<OfflinePageMessage> parse_offline_page_message(const nlohmann::json& message);

struct App;

// The handler's branch for a posted page message: parses `body`, passes the origin gate and acts
// on the message (window requests, zoom) or hands it to its owner. May set `flow` to exit.
// Main thread only.
void handle_page_message(App& app, std::string_view body, const std::optional<std::string>& origin,
                         window::ControlFlow& flow);

} // namespace tarnwick::shell
