#pragma once

#include "core/error.h"
#include "shell/glib_ptr.h"
#include "shell/one_shot_timer.h"
#include "shell/webview/web_context.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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
// - The web process sees each request with its destination before it is sent: on a context made
//   with an app origin, its extension stops a main-frame navigation that the main web view would
//   not show, or that a frame of another site started, and reports it (the navigation handler
//   decides then, or the new-window one for a foreign frame's; nothing reached the site). The points
//   below catch what it lets by, and serve where it is missing.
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

// Why the web process behind a web view ended.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };
// The words a log line gives it: "crashed", "went over its memory limit", "was ended by the program".
std::string_view web_process_end_text(WebProcessEnd end);

struct Rgba {
    std::uint8_t red, green, blue, alpha;
};

// A request that a document of the page makes beyond its own frame: a new window, a download.
struct PageRequest {
    std::string url;
    // The Referer the engine wrote for the requesting document: "" when it sent none. A page can
    // withhold it, never forge it.
    std::string referrer;
    // The user input the request came with: a count of the web view's key and button presses,
    // set only when the engine reports a user gesture. One input, one number.
    std::optional<std::uint64_t> gesture;
};

struct WebViewHandlers {
    // A text posted with window.ipc.postMessage, and the address the web view shows now.
    std::function<void(std::string message, std::string page_url)> ipc;
    // A navigation within the web view's scope (WebViewOptions::navigation_scope).
    std::function<Navigation(const std::string& url)> navigation;
    // A page asks for a new window (target links, window.open). No window is ever created
    // by the layer; the handler's answer is only what it tells the engine.
    std::function<Navigation(const PageRequest& request)> new_window;
    std::function<Permission(PermissionKind kind)> permission;
    // May change the destination; false cancels the download.
    std::function<bool(const PageRequest& source, std::filesystem::path& destination)> download;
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
    // Fails only for a text that is no absolute URL; the engine reports the load's own failure.
    core::Result<void> load_url(const std::string& url);
    // The same, one after another: asked for while the main frame's load has neither committed
    // nor failed, it waits for that (at most 5 s), so loads that come in a burst each reach their
    // page instead of cancelling the one before. Up to 64 wait; one more drops the oldest.
    core::Result<void> load_url_in_turn(const std::string& url);
    void load_html(const std::string& html, const std::string& base_url);
    // Starts the script and doesn't wait for it; fails when the script cannot be started.
    core::Result<void> evaluate_script(const std::string& script);
    void set_zoom(double zoom);
    double zoom() const;
    void set_background_color(Rgba colour);
    // The address the web view shows now ("" before the first load).
    std::string url() const;
    // Runs `done` once: when the first load has committed or ended (a failed one too), or after
    // `at_most` should the load hang. Work the first paint doesn't need can wait for it.
    void after_first_load(std::function<void()> done, std::chrono::milliseconds at_most);
    // Runs `ended` at each end of the web process behind the page, with the address the view
    // showed then, from the main loop just after the engine told: it may drop the web view. The
    // view keeps its last picture, runs nothing and shows no address until a load starts a new
    // web process.
    void set_web_process_end_handler(std::function<void(WebProcessEnd end, const std::string& url)> ended);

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
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    std::optional<std::uint64_t> gesture_of(WebKitNavigationAction* action) const;
    void remember_gesture(const std::string& url, std::optional<std::uint64_t> gesture);
    std::optional<std::uint64_t> remembered_gesture(const std::string& url) const;
    PageRequest page_request(WebKitNavigationAction* action) const;
    void first_load_done();
    void load_settled();
    void next_turn();
    void restart_turn_timeout();

    GObjectPtr<WebKitWebView> m_view; // a reference of ours beside the container's
    std::shared_ptr<WebContext> m_context;
    WebViewHandlers m_handlers;
    NavigationScope m_scope;
    std::function<void()> m_after_first_load;
    OneShotTimer m_first_load_timeout;
    bool m_load_pending = false; // a main-frame load that has neither committed nor failed
    std::deque<std::string> m_waiting_loads;
    OneShotTimer m_turn_timeout;
    std::function<void(WebProcessEnd, const std::string&)> m_web_process_ended;
    OneShotTimer m_tell_web_process_end;
    WebKitUserContentManager* m_content = nullptr;
    std::uint64_t m_inputs = 0;
    // The last few navigations and their gestures, so a download they turn into keeps its own.
    std::array<std::pair<std::string, std::optional<std::uint64_t>>, 8> m_gestures{};
    std::size_t m_next_gesture = 0;
};

} // namespace tarnwick::shell::webview
