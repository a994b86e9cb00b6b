/*
 * Holds the rules the web-view handlers apply: where a page may navigate, what becomes of its
 * new-window requests, which permissions it gets, and where downloads are saved. The main window
 * combines main_new_window, from_app, GestureGate and foreign_new_window per request; local
 * windows get local_webview_handlers, which refuse anything leaving their own documents.
 */
#include "shell/main_window/web_policies.h"

#include "core/routes.h"
#include "core/utf8.h"
#include "shell/app/single_instance.h"

#include <cstdlib>
#include <system_error>

namespace tarnwick::shell {

using webview::Navigation;
using webview::Permission;
using webview::PermissionKind;

NewWindowAction main_new_window(std::string_view url, std::string_view origin) {
    if (core::is_app_url(url, origin))
        return NewWindowAction::LoadInPlace;
    if (core::can_open_externally(url))
        return NewWindowAction::OpenExternally;
    return NewWindowAction::Nothing;
}

bool from_app(const webview::PageRequest& request, std::string_view origin) {
    // A missing Referer gives false, and only an exact origin match counts as the app.
    return !request.referrer.empty() && core::url_origin(request.referrer) == origin;
}

bool GestureGate::take(std::optional<std::uint64_t> gesture) {
    // Gestures must strictly increase: with m_last at 5, gesture 5 gives false and 6 gives true
    // and sets m_last to 6; a repeated 6 then gives false, and gesture 0 never passes.
    if (!gesture || *gesture <= m_last)
        return false;
    m_last = *gesture;
    return true;
}

NewWindowAction foreign_new_window(std::string_view url) {
    return core::can_open_externally(url) ? NewWindowAction::OpenExternally : NewWindowAction::Nothing;
}

// Media capture, screen capture and notifications are granted; location, pointer lock and any
// other kind are denied.
Permission permission_policy(PermissionKind kind) {
    switch (kind) {
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::Notifications:
    case PermissionKind::DisplayCapture:
        return Permission::Allow;
    case PermissionKind::Geolocation:
    case PermissionKind::PointerLock:
    case PermissionKind::Other:
        return Permission::Deny;
    }
    std::unreachable();
}

std::optional<std::filesystem::path> download_folder() {
    // An empty value is no folder: it would put downloads in the working directory.
    if (const char* downloads = std::getenv("XDG_DOWNLOAD_DIR"); downloads && *downloads)
        return std::filesystem::path(downloads);
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / "Downloads";
    return std::nullopt;
}

static bool is_plain_name(const std::filesystem::path& name) {
    return !name.empty() && name != "." && name != "..";
}

std::filesystem::path download_path(const std::filesystem::path& proposed,
                                    const std::optional<std::filesystem::path>& folder) {
    std::filesystem::path name = proposed.filename();
    if (!is_plain_name(name) || !folder)
        return proposed;
    return *folder / name;
}

bool download_destination(const std::string&, std::filesystem::path& destination) {
    auto folder = download_folder();
    if (!folder || !is_plain_name(destination.filename()))
        return true;
    // The error_code form keeps a failure to create the folder from throwing; the download still
    // goes ahead.
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    destination = download_path(destination, folder);
    // True on every path: this handler only moves downloads, it never stops one.
    return true;
}

Navigation local_navigation_policy(std::string_view url) {
    // The prefixes are matched case-sensitively; anything else, such as data: or about:, is
    // allowed.
    bool remote = url.starts_with("http:") || url.starts_with("https:") || url.starts_with("file:");
    return remote ? Navigation::Refuse : Navigation::Allow;
}

Navigation deny_new_window(std::string_view) {
    return Navigation::Refuse;
}

webview::WebViewHandlers local_webview_handlers(std::function<void(std::string message)> on_message) {
    webview::WebViewHandlers handlers;
    // The sending page's address is dropped; a local window's messages carry only their text.
    handlers.ipc = [on_message = std::move(on_message)](std::string message, std::string) {
        on_message(std::move(message));
    };
    handlers.navigation = [](const std::string& url) { return local_navigation_policy(url); };
    handlers.new_window = [](const webview::PageRequest& request) { return deny_new_window(request.url); };
    handlers.permission = [](PermissionKind) { return Permission::Deny; };
    return handlers;
}

std::string window_title_for(std::string_view page_title) {
    // Blank means empty after trimming white space, so "  " also gives the program's name.
    if (core::trim_white_space(page_title).empty())
        return "Tarnwick";
    return std::string(page_title);
}

} // namespace tarnwick::shell
