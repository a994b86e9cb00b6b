#pragma once

#include "shell/main_window/main_navigation.h"
#include "shell/webview/web_view.h"

#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the web views may do: the pure rules behind the web-view handlers of the main window and
// of the program's own local windows.
namespace tarnwick::shell {

enum class NewWindowAction { LoadInPlace, OpenExternally, Nothing };
// A page's request for a new window; the window itself is always refused.
NewWindowAction main_new_window(std::string_view url, std::string_view origin);

// Whether a request beyond its own frame comes from a document of the web app: the engine's
// Referer has the app's origin. A frame can withhold its Referer but not forge one, so a request
// without one counts as a foreign frame's.
bool from_app(const webview::PageRequest& request, std::string_view origin);

// One action per user input for foreign frames: a gesture counts once, the first time it is
// taken; a request without one is never let through.
class GestureGate {
  public:
    bool take(std::optional<std::uint64_t> gesture);

  private:
    std::uint64_t m_last = 0;
};

// A new-window request of a foreign frame that came with a fresh gesture: it may open the
// browser, never the main web view.
NewWindowAction foreign_new_window(std::string_view url);

webview::Permission permission_policy(webview::PermissionKind kind);

// The one rule for the download folder: XDG_DOWNLOAD_DIR as it stands, else "Downloads" under
// HOME; none when neither is set (an empty value counts as unset).
std::optional<std::filesystem::path> download_folder();
// The file name of the proposed destination in `folder`; the proposal itself when it has no
// plain last component or there is no folder.
std::filesystem::path download_path(const std::filesystem::path& proposed,
                                    const std::optional<std::filesystem::path>& folder);
// The download handler: moves the destination into the download folder (created when missing)
// and lets every download go ahead.
bool download_destination(const std::string& source_url, std::filesystem::path& destination);

// The picker's and the updater's web views, which show only their own documents.
webview::Navigation local_navigation_policy(std::string_view url);
webview::Navigation deny_new_window(std::string_view url);

// The handlers of a local window's web view (picker, updater): its page's messages go to
// `on_message`; nothing else is allowed out, no window is opened, no permission granted.
webview::WebViewHandlers local_webview_handlers(std::function<void(std::string message)> on_message);

// The main window's title for a page title: "Tarnwick" when it is empty or only white space.
std::string window_title_for(std::string_view page_title);

} // namespace tarnwick::shell
