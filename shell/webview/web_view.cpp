/*
 * Wraps one WebKit web view and its user content manager, passing engine signals on to the app's
 * handlers: string messages from the private IPC world, navigation and new-window policy,
 * permissions, title changes, web-process ends and downloads. In the MainFrame scope a navigation
 * is judged at its decision only when a redirect hop shows it is a document. Otherwise it is
 * judged at its main-frame response, at a failure before commit, or when the extension reports it
 * stopped. A count of clicks and key presses, stamped on each navigation in a ring, lets a later
 * download or stopped foreign navigation carry the gesture of the navigation behind it. Loads
 * queued with load_url_in_turn start one at a time.
 */
#include "shell/webview/web_view.h"

#include "core/url/url.h"
#include "shell/glib_ptr.h"
#include "shell/webview/main_frame_guard.h"
#include "shell_resources.h"

#include <memory>
#include <utility>

namespace tarnwick::shell::webview {

// The private world that alone sees the message handler.
static constexpr const char* IPC_WORLD = "tarnwick-ipc";
// This must match the detail of the "script-message-received::ipc" signal connected in
// connect_signals.
static constexpr const char* IPC_HANDLER = "ipc";
static constexpr const char* WEB_VIEW_KEY = "tarnwick-web-view";
// Once the queue is full, the oldest waiting load is dropped to make room for the new one.
static constexpr size_t MAX_WAITING_LOADS = 64;
static constexpr std::chrono::milliseconds LOAD_TURN_AT_MOST{5000};

// Neither audio nor video is taken to mean display capture. (true, true) gives {Microphone,
// Camera}, and (false, false) gives {DisplayCapture}.
std::vector<PermissionKind> user_media_kinds(bool audio, bool video) {
    std::vector<PermissionKind> kinds;
    if (audio)
        kinds.push_back(PermissionKind::Microphone);
    if (video)
        kinds.push_back(PermissionKind::Camera);
    if (kinds.empty())
        kinds.push_back(PermissionKind::DisplayCapture);
    return kinds;
}

std::string_view web_process_end_text(WebProcessEnd end) {
    switch (end) {
    case WebProcessEnd::Crashed:
        return "crashed";
    case WebProcessEnd::ExceededMemoryLimit:
        return "went over its memory limit";
    case WebProcessEnd::TerminatedByApi:
        return "was ended by the program";
    }
    std::unreachable();
}

// A null world injects into the page's own world. Every script runs only in the top frame, at
// document start. The manager keeps its own reference, so the local one is released after adding.
static void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
    std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

core::Result<std::unique_ptr<WebView>> WebView::create(GtkBox* container, std::shared_ptr<WebContext> context,
                                                       WebViewOptions options) {
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The handler exists only in IPC_WORLD, so page scripts in the main world cannot post to it
    // directly; the relay script is added to that world.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content.get(), IPC_HANDLER,
                                                                              IPC_WORLD))
        return core::make_error("cannot register the message handler");
    add_script(content.get(), resources::ipc_relay_js_text(), IPC_WORLD);
    add_script(content.get(), resources::ipc_page_js_text(), nullptr);
    if (options.initialization_script)
        add_script(content.get(), *options.initialization_script, nullptr);

    // The context and content manager are construct-time properties, so they must be passed to
    // g_object_new and cannot be set afterwards.
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context->get(),
                                                "user-content-manager", content.get(), nullptr));
    if (!widget)
        return core::make_error("webkit refused to create a web view");
    auto* view = WEBKIT_WEB_VIEW(widget);
    std::unique_ptr<WebView> web_view(
        new WebView(view, std::move(context), std::move(options.handlers), options.navigation_scope));
    // Kept only so the destructor can disconnect this view's message handler from the manager.
    web_view->m_content = content.get();

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, options.clipboard);
    webkit_settings_set_enable_developer_extras(settings, options.devtools);
    // Script-opened windows reach the new-window handler instead of the popup blocker, which
    // can't tell the app's own page from a frame: the handler judges each with its gesture and
    // referrer. The layer never opens a window itself.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    web_view->set_background_color(options.background);

    gtk_box_pack_start(container, widget, TRUE, TRUE, 0);
    gtk_widget_show(widget);
    gtk_widget_grab_focus(widget);
    // Signals are connected last, each with this as user data, which is what the destructor's
    // disconnect-by-data relies on.
    web_view->connect_signals(content.get());
    return web_view;
}

WebView::WebView(WebKitWebView* view, std::shared_ptr<WebContext> context, WebViewHandlers handlers,
                 NavigationScope scope)
    : m_view(GObjectPtr<WebKitWebView>::ref(view)), m_context(std::move(context)),
      m_handlers(std::move(handlers)), m_scope(scope) {
    // WEB_VIEW_KEY lets route_download map the engine's view back to this object.
    g_object_set_data(G_OBJECT(get()), WEB_VIEW_KEY, this);
}

WebView::~WebView() {
    // The key is cleared first, so a download reported after this point finds no WebView and is
    // left to the engine.
    g_object_set_data(G_OBJECT(get()), WEB_VIEW_KEY, nullptr);
    g_signal_handlers_disconnect_by_data(get(), this);
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content, this);
}

void WebView::connect_signals(WebKitUserContentManager* content) {
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), this);
    g_signal_connect(get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(get(), "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(get(), "create", G_CALLBACK(on_create), this);
    g_signal_connect(get(), "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(get(), "notify::title", G_CALLBACK(on_title_changed), this);
    g_signal_connect(get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(get(), "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(get(), "button-press-event", G_CALLBACK(on_user_input), this);
    g_signal_connect(get(), "key-press-event", G_CALLBACK(on_user_input), this);
}

// Applies to the view's live settings object; developer_extras here overrides the devtools option
// set at creation.
void WebView::apply(const EngineSettings& engine) {
    WebKitSettings* settings = webkit_web_view_get_settings(get());
    webkit_settings_set_enable_media_stream(settings, engine.media_stream);
    webkit_settings_set_enable_webrtc(settings, engine.webrtc);
    webkit_settings_set_enable_mediasource(settings, engine.media_source);
    webkit_settings_set_enable_encrypted_media(settings, engine.encrypted_media);
    webkit_settings_set_media_playback_requires_user_gesture(settings, !engine.autoplay_without_gesture);
    webkit_settings_set_enable_developer_extras(settings, engine.developer_extras);
    webkit_settings_set_enable_mock_capture_devices(settings, engine.mock_capture_devices);
}

// Parsing only validates the address; the original string is what gets loaded. Marking the load
// pending makes queued loads wait behind it.
core::Result<void> WebView::load_url(const std::string& url) {
    if (auto parsed = core::url::Url::parse(url); !parsed)
        return std::unexpected(std::move(parsed).error());
    webkit_web_view_load_uri(get(), url.c_str());
    m_load_pending = true;
    return {};
}

core::Result<void> WebView::load_url_in_turn(const std::string& url) {
    if (auto parsed = core::url::Url::parse(url); !parsed)
        return std::unexpected(std::move(parsed).error());
    // Example: with 64 loads waiting, a 65th drops the front entry, so 64 are still waiting.
    if (m_waiting_loads.size() >= MAX_WAITING_LOADS)
        m_waiting_loads.pop_front();
    m_waiting_loads.push_back(url);
    next_turn();
    return {};
}

// Starts the next queued load only when none is pending. Otherwise it makes sure a timeout is
// running, so a load that never settles cannot block the queue forever.
void WebView::next_turn() {
    if (m_waiting_loads.empty()) {
        m_turn_timeout.stop();
        return;
    }
    if (m_load_pending) {
        // The timer is started only if it is not already running, so repeated queuing does not
        // keep pushing the deadline back.
        if (!m_turn_timeout.pending())
            restart_turn_timeout();
        return;
    }
    std::string url = std::move(m_waiting_loads.front());
    m_waiting_loads.pop_front();
    webkit_web_view_load_uri(get(), url.c_str());
    m_load_pending = true;
    m_turn_timeout.stop();
    // The timeout runs only while more loads wait, so a lone load is never cut short.
    if (!m_waiting_loads.empty())
        restart_turn_timeout();
}

// A load that hangs gives way to the next one after a while, as a new load always did.
void WebView::restart_turn_timeout() {
    // When the timer fires after 5000 ms, the pending load counts as settled and the next queued
    // one starts.
    m_turn_timeout.start(guint(LOAD_TURN_AT_MOST.count()), [this] { load_settled(); });
}

// Reached on commit, on a failure before commit (except cancellation) and on the turn timeout.
void WebView::load_settled() {
    m_load_pending = false;
    next_turn();
}

void WebView::load_html(const std::string& html, const std::string& base_url) {
    webkit_web_view_load_html(get(), html.c_str(), base_url.empty() ? nullptr : base_url.c_str());
}

core::Result<void> WebView::evaluate_script(const std::string& script) {
    // No callback is given: the result and any script error are discarded, and success is always
    // returned.
    webkit_web_view_evaluate_javascript(get(), script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

void WebView::set_zoom(double zoom) {
    webkit_web_view_set_zoom_level(get(), zoom);
}

double WebView::zoom() const {
    return webkit_web_view_get_zoom_level(get());
}

void WebView::set_background_color(Rgba colour) {
    // Channels run from 0 to 255 and are scaled to 0 to 1; for example, 128 becomes about 0.502.
    GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
    webkit_web_view_set_background_color(get(), &rgba);
}

// done runs once, at the first commit or finish or after at_most, whichever comes first.
void WebView::after_first_load(std::function<void()> done, std::chrono::milliseconds at_most) {
    m_after_first_load = std::move(done);
    m_first_load_timeout.start(guint(at_most.count()), [this] { first_load_done(); });
}

void WebView::first_load_done() {
    m_first_load_timeout.stop();
    // The callback is cleared before it is called, so a second trigger, such as the timeout after
    // a commit, does nothing.
    if (auto done = std::exchange(m_after_first_load, nullptr))
        done();
}

void WebView::set_web_process_end_handler(
    std::function<void(WebProcessEnd end, const std::string& url)> ended) {
    m_web_process_ended = std::move(ended);
}

std::string WebView::url() const {
    const char* uri = webkit_web_view_get_uri(get());
    return uri ? uri : "";
}

// WebKit signals

void WebView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages reach the handler, along with the view's current address.
    if (!web_view->m_handlers.ipc || !jsc_value_is_string(value))
        return;
    g_autofree char* text = jsc_value_to_string(value);
    web_view->m_handlers.ipc(text ? text : "", web_view->url());
}

static std::string request_uri(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

static WebKitNavigationAction* navigation_action(WebKitNavigationPolicyDecision* decision) {
    return webkit_navigation_policy_decision_get_navigation_action(decision);
}

static std::string request_uri(WebKitNavigationAction* action) {
    return request_uri(action ? webkit_navigation_action_get_request(action) : nullptr);
}

enum class Frame { Main, Sub, Unknown };

// Only a redirect hop's request carries the destination the engine fetches it for.
static Frame redirect_frame(WebKitNavigationAction* action) {
    if (!action || !webkit_navigation_action_is_redirect(action))
        return Frame::Unknown;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* destination = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (!destination)
        return Frame::Unknown;
    return std::string_view(destination) == "document" ? Frame::Main : Frame::Sub;
}

static std::string referrer(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* value = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return value ? value : "";
}

gboolean WebView::on_user_input(GtkWidget*, GdkEvent*, gpointer self) {
    // The count is never reset, so zero means no input has happened yet.
    ++static_cast<WebView*>(self)->m_inputs;
    return FALSE; // the engine still gets the event
}

// The input behind a gesture: the engine's flag says there was one, our count says which.
std::optional<std::uint64_t> WebView::gesture_of(WebKitNavigationAction* action) const {
    // Gives the current count, which identifies the latest input: after three presses and a click
    // that starts a navigation, it gives 3.
    if (!action || !webkit_navigation_action_is_user_gesture(action) || m_inputs == 0)
        return std::nullopt;
    return m_inputs;
}

// The address a request goes to: the web process sends none of the fragment.
static std::string_view without_fragment(std::string_view url) {
    return url.substr(0, url.find('#'));
}

// Navigations without a gesture are kept too: a later one to the same address, by another frame,
// must not turn into a download with an earlier click's gesture.
void WebView::remember_gesture(const std::string& url, std::optional<std::uint64_t> gesture) {
    // Writes over the oldest slot in the ring.
    m_gestures[m_next_gesture] = {std::string(without_fragment(url)), gesture};
    m_next_gesture = (m_next_gesture + 1) % m_gestures.size();
}

// The newest navigation to the address decides.
std::optional<std::uint64_t> WebView::remembered_gesture(const std::string& url) const {
    // age 1 is the slot just before m_next_gesture, which is the newest. Adding the size before
    // subtracting keeps the unsigned index from wrapping; for example, next 0 and age 1 gives the
    // last slot.
    for (std::size_t age = 1; age <= m_gestures.size(); ++age) {
        const auto& [remembered, gesture] =
            m_gestures[(m_next_gesture + m_gestures.size() - age) % m_gestures.size()];
        if (remembered == without_fragment(url))
            return gesture;
    }
    return std::nullopt;
}

PageRequest WebView::page_request(WebKitNavigationAction* action) const {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    return {request_uri(request), referrer(request), gesture_of(action)};
}

// Any answer other than Allow ignores the navigation.
static void decide(WebKitPolicyDecision* decision, Navigation answer) {
    if (answer == Navigation::Allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
}

gboolean WebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return web_view->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // The handler is only told: the decision is always ignored, so the engine never opens a
        // window from this path.
        if (web_view->m_handlers.new_window)
            web_view->m_handlers.new_window(
                web_view->page_request(navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return web_view->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    // Other decision types are left to the engine's default.
    return FALSE;
}

gboolean WebView::decide_navigation(WebKitNavigationPolicyDecision* decision) {
    // Without a navigation handler no gestures are remembered, so later downloads and stopped
    // foreign navigations carry none.
    if (!m_handlers.navigation)
        return FALSE;
    WebKitNavigationAction* action = navigation_action(decision);
    // Recorded before the scope check, so navigations that are allowed here without being judged
    // still leave their gesture.
    remember_gesture(request_uri(action), gesture_of(action));
    // Not known to be the main frame's yet: its response or its failure tells.
    if (m_scope == NavigationScope::MainFrame && redirect_frame(action) != Frame::Main) {
        webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
        return TRUE;
    }
    decide(WEBKIT_POLICY_DECISION(decision), m_handlers.navigation(request_uri(action)));
    return TRUE;
}

gboolean WebView::decide_response(WebKitResponsePolicyDecision* decision) {
    // Only the main frame's main resource is judged, and only in the MainFrame scope.
    if (m_scope != NavigationScope::MainFrame || !m_handlers.navigation ||
        !webkit_response_policy_decision_is_main_frame_main_resource(decision))
        return FALSE;
    std::string uri = request_uri(webkit_response_policy_decision_get_request(decision));
    // Judged by the request's address at response time, which is after any redirects.
    if (m_handlers.navigation(uri) == Navigation::Allow)
        return FALSE; // the engine's own choice: show it, or download it
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// Ends of loads that were refused, or replaced by another, are no news.
static bool ended_on_purpose(const GError* error) {
    return g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

gboolean WebView::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    // A failure at STARTED or REDIRECTED means nothing was committed, so the page is still the old
    // one.
    bool before_commit = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    // A load that a newer one cancelled leaves the newer one pending.
    if (before_commit && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        web_view->load_settled();
    // The extension sent this request to STOPPED_URI and already told the handler. Returning TRUE
    // holds back the engine's error page.
    if (uri && std::string_view(uri) == STOPPED_URI)
        return TRUE; // stopped by the web process, which told the handler; the page stays
    // Only a main-frame failure before commit that was not refused or replaced reaches the
    // handler, such as a host that could not be resolved.
    if (web_view->m_scope != NavigationScope::MainFrame || !web_view->m_handlers.navigation ||
        !before_commit || !uri || ended_on_purpose(error))
        return FALSE;
    if (web_view->m_handlers.navigation(uri) == Navigation::Allow)
        return FALSE; // the engine's error page
    return TRUE;      // the page stays as it was
}

// The web process stopped a main-frame navigation before its request: the handler hears of it
// now, where it would otherwise at the response. One that a foreign frame started is judged as
// that frame's new-window request: with the gesture of its navigation, never in place.
gboolean WebView::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    // Other messages return FALSE so other handlers may take them. A malformed message, or one
    // received outside the MainFrame scope, is taken but dropped.
    if (std::string_view(webkit_user_message_get_name(message)) != MAIN_FRAME_STOPPED)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (web_view->m_scope != NavigationScope::MainFrame || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)")))
        return TRUE;
    const char* uri = nullptr;
    gboolean foreign = FALSE;
    // "&s" borrows the string from the variant, which lives as long as the message.
    g_variant_get(parameters, "(&sb)", &uri, &foreign);
    if (!foreign && web_view->m_handlers.navigation)
        web_view->m_handlers.navigation(uri);
    else if (foreign && web_view->m_handlers.new_window)
        web_view->m_handlers.new_window({uri, "", web_view->remembered_gesture(uri)});
    return TRUE;
}

static WebProcessEnd web_process_end(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return WebProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return WebProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return WebProcessEnd::TerminatedByApi;
    }
    return WebProcessEnd::Crashed; // a reason of a later engine
}

// Told from the main loop, not from within the engine's signal: the handler may close the window
// and with it this web view.
void WebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    if (!web_view->m_web_process_ended)
        return;
    // The engine forgets the address right after the signal.
    web_view->m_tell_web_process_end.start(
        0, [web_view, end = web_process_end(reason), url = web_view->url()] {
            auto ended = web_view->m_web_process_ended; // outlives the web view it may drop
            ended(end, url);
        });
}

// Script-opened windows (window.open) arrive here instead of as a policy decision.
GtkWidget* WebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    if (web_view->m_handlers.new_window)
        web_view->m_handlers.new_window(web_view->page_request(action));
    // Returning null tells the engine no view was made, so nothing opens.
    return nullptr;
}

static std::vector<PermissionKind> request_kinds(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Display capture is checked first and asks for that permission alone.
        if (webkit_user_media_permission_is_for_display_device(media))
            return {PermissionKind::DisplayCapture};
        return user_media_kinds(webkit_user_media_permission_is_for_audio_device(media),
                                webkit_user_media_permission_is_for_video_device(media));
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return {PermissionKind::Geolocation};
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return {PermissionKind::Notifications};
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return {PermissionKind::PointerLock};
    return {PermissionKind::Other};
}

gboolean WebView::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    // Every kind must be allowed, and a missing handler denies. Once one kind is refused the
    // handler is not asked about the rest; for example, microphone allowed and camera refused
    // denies the whole request.
    bool allow = bool(web_view->m_handlers.permission);
    for (PermissionKind kind : request_kinds(request))
        allow = allow && web_view->m_handlers.permission(kind) == Permission::Allow;
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

void WebView::on_title_changed(GObject*, GParamSpec*, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    if (!web_view->m_handlers.title)
        return;
    const char* title = webkit_web_view_get_title(web_view->get());
    web_view->m_handlers.title(title ? title : "");
}

void WebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* web_view = static_cast<WebView*>(self);
    // Also set by the page's own navigations, so queued loads wait behind them.
    if (event == WEBKIT_LOAD_STARTED)
        web_view->m_load_pending = true; // the page's own navigations too
    // The first-load callback fires at commit, even if the load fails later.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
        web_view->first_load_done();
    // Only a commit: an older load may still report its end once the next one is under way.
    if (event == WEBKIT_LOAD_COMMITTED)
        web_view->load_settled();
}

// Downloads: the context reports them; the web view that started one decides its destination.

using DownloadHandler = std::function<bool(const PageRequest&, std::filesystem::path&)>;

// Holds a copy of the handler, so the route does not depend on the WebView staying alive.
struct DownloadRoute {
    DownloadHandler handler;
    std::optional<std::uint64_t> gesture; // of the navigation the download came from
};

// The handler gets the engine's suggested name and decides the folder; when it keeps the name as
// it was, the engine's own choice stands.
static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
    auto& route = *static_cast<DownloadRoute*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const std::filesystem::path proposed(suggested_filename ? suggested_filename : "");
    std::filesystem::path destination = proposed;
    // A refusal cancels the download, and TRUE stops the engine from choosing a destination.
    if (!route.handler({request_uri(request), referrer(request), route.gesture}, destination)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // If the handler kept the suggested name, the engine picks the destination itself.
    if (destination == proposed)
        return FALSE;
    // A relative path is resolved against the current directory; for example, "a.pdf" becomes that
    // directory's a.pdf. If the URI conversion fails, the engine's own choice stands.
    g_autofree char* uri =
        g_filename_to_uri(std::filesystem::absolute(destination).c_str(), nullptr, nullptr);
    if (!uri)
        return FALSE;
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void WebView::route_download(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    // With no view, no WebView or no download handler, the engine handles the download its own
    // way.
    auto* web_view = view ? static_cast<WebView*>(g_object_get_data(G_OBJECT(view), WEB_VIEW_KEY)) : nullptr;
    if (!web_view || !web_view->m_handlers.download)
        return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    // The gesture is looked up now, by the download's address, and fixed for decide-destination.
    auto* route =
        new DownloadRoute{web_view->m_handlers.download, web_view->remembered_gesture(request_uri(request))};
    // The destroy notify deletes the route once the signal handler is disconnected.
    g_signal_connect_data(
        download, "decide-destination", G_CALLBACK(on_decide_destination), route,
        [](gpointer data, GClosure*) { delete static_cast<DownloadRoute*>(data); }, GConnectFlags(0));
}

} // namespace tarnwick::shell::webview
