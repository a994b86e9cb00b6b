#pragma once

#include "core/error.h"
#include "shell/glib_ptr.h"
#include "shell/webview/web_context.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

// The web view layer over WebKitGTK. Every handler runs on the main thread, synchronously from
// the engine's signal; none of them may outlive the web view. Main thread only.
namespace tarnwick::shell::webview {

enum class PermissionKind {
    Microphone,
    Camera,
    Geolocation,
    Notifications,
    DisplayCapture,
    PointerLock,
    Other
};
enum class Permission { Allow, Deny };
enum class Navigation { Allow, Refuse };

// Which navigations the navigation handler decides.
//
// Nothing in a navigation action tells its frame: a link clicked in a frame and one that targets
// the top frame look the same, and the frame name is set for new windows only. What does tell,
// exactly, and what MainFrame scope therefore decides on:
// - A redirect hop's request carries the engine's own Sec-Fetch-Dest, "document" only for the
//   main frame: the handler decides the hop before it is requested; a sub-frame's hop goes ahead.
// - Any other navigation goes ahead to its response, which the engine marks as the main frame's
//   main resource or not: the handler decides there, before the document is shown or runs.
// - A main-frame load that ends before any response (mailto:, an unreachable host) is reported by
//   load-failed, which only the main frame emits: the handler decides then, and a refused address
//   leaves the page as it was instead of the engine's error page.
// So the handler may hear again of an address it allowed (at its response, or when it fails), but
// never of one it refused.
enum class NavigationScope {
    EveryFrame, // every navigation of every frame, before its request
    MainFrame,  // the main frame's only; sub-frames load whatever they ask for
};

struct Rgba {
    std::uint8_t red, green, blue, alpha;
};

struct WebViewHandlers {
    // A text posted with window.ipc.postMessage, and the address the web view shows now.
    std::function<void(std::string message, std::string page_url)> ipc;
    // A navigation within the web view's scope (WebViewOptions::navigation_scope).
    std::function<Navigation(const std::string& url)> navigation;
    // A page asks for a new window (target links, window.open). No window is ever created
    // by the layer; the handler's answer is only what it tells the engine.
    std::function<Navigation(const std::string& url)> new_window;
    std::function<Permission(PermissionKind kind)> permission;
    // May change the destination; false cancels the download.
    std::function<bool(const std::string& source_url, std::filesystem::path& destination)> download;
    std::function<void(std::string title)> title;
};

struct WebViewOptions {
    std::optional<std::string> initialization_script; // main frame only, before the page's scripts
    Rgba background{255, 255, 255, 255};
    bool clipboard = false;
    bool devtools = false;
    NavigationScope navigation_scope = NavigationScope::EveryFrame;
    WebViewHandlers handlers;
};

// Engine switches applied after creation.
struct EngineSettings {
    bool media_stream = false;
    bool webrtc = false;
    bool media_source = false;
    bool encrypted_media = false;
    bool autoplay_without_gesture = false;
    bool developer_extras = false;
    bool mock_capture_devices = false; // a fake camera and microphone, for tests
};

// The kinds a user-media request asks for: microphone and/or camera; neither means a screen.
std::vector<PermissionKind> user_media_kinds(bool audio, bool video);

class WebView {
  public:
    // Builds the web view into `container`, filling it.
    static core::Result<std::unique_ptr<WebView>>
    create(GtkBox* container, std::shared_ptr<WebContext> context, WebViewOptions options);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    WebKitWebView* get() const { return m_view.get(); }
    const std::shared_ptr<WebContext>& context() const { return m_context; }

    void apply(const EngineSettings& settings);
    // Fails only for a text that is no URI at all.
    core::Result<void> load_url(const std::string& url);
    void load_html(const std::string& html, const std::string& base_url);
    // Starts the script and doesn't wait for it; fails when the script cannot be started.
    core::Result<void> evaluate_script(const std::string& script);
    void set_zoom(double zoom);
    double zoom() const;
    void set_background_color(Rgba colour);
    // The address the web view shows now ("" before the first load).
    std::string url() const;

    // Routes a download of the shared context to the handler of the web view it belongs to.
    static void route_download(WebKitDownload* download);

  private:
    WebView(WebKitWebView* view, std::shared_ptr<WebContext> context, WebViewHandlers handlers,
            NavigationScope scope);
    void connect_signals(WebKitUserContentManager* content);
    gboolean decide_navigation(WebKitNavigationPolicyDecision* decision);
    gboolean decide_response(WebKitResponsePolicyDecision* decision);

    // WebKit signals
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static void on_title_changed(GObject*, GParamSpec*, gpointer self);

    GObjectPtr<WebKitWebView> m_view; // a reference of ours beside the container's
    std::shared_ptr<WebContext> m_context;
    WebViewHandlers m_handlers;
    NavigationScope m_scope;
    WebKitUserContentManager* m_content = nullptr;
};

} // namespace tarnwick::shell::webview
