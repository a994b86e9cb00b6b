#pragma once

// Between the web view layer and its web-process extension, which sees each request with its
// frame before it is sent: the engine's UI-side policy can't tell a main-frame navigation from a
// sub-frame one until the response.
namespace tarnwick::shell::webview {

// The folder beside the executable that holds the extension in the build tree; an installed
// program finds it under the library folder instead (see WebContext).
inline constexpr const char* WEB_EXTENSION_DIR = "web-extension";
inline constexpr const char* WEB_EXTENSION_FILE = "libtarnwick-web-extension.so";
// Sent to the web view with the address of a main-frame navigation that the extension stopped
// before its request, and whether a document of another site started it ("(sb)"). The web view
// hands the app's own to its navigation handler, a foreign one to its new-window handler.
inline constexpr const char* MAIN_FRAME_STOPPED = "tarnwick-main-frame-stopped";
// What the stopped request asks for instead: no scheme the engine knows, so its load fails at once
// (a cancelled request would load about:blank in its place) and the page stays as it was.
inline constexpr const char* STOPPED_URI = "tarnwick-stopped:";

} // namespace tarnwick::shell::webview
