/*
 * Wraps a WebKitGTK web view in a shown GTK window for page-script tests. The constructor sets up
 * a user content manager with an "ipc" script message handler and a window.ipc shim in every
 * frame, so texts posted by the page land in `m_messages` through on_message. Loads, script runs
 * and snapshots are asynchronous: each method starts the operation, then pumps the default main
 * context with spin_until until a callback sets a flag or a limit passes. The input methods build
 * GDK events by hand and dispatch them through gtk_main_do_event, with event times taken from the
 * increasing `m_event_time`.
 */
#pragma once

// A small harness for page scripts in the real engine: a GTK window with a WebKitGTK web view,
// user scripts added at document start, and every text that a page posts through
// window.ipc.postMessage collected for the test. Main thread only.

#include <chrono>
#include <gtk/gtk.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace tarnwick::test {

// Chooses whether a user script is injected into the top frame only or into every frame.
enum class Frames { Top, All };

class PageHarness {
  public:
    PageHarness() {
        m_content = webkit_user_content_manager_new();
        // The signal detail matches the handler name registered next, so only "ipc" messages reach
        // on_message.
        g_signal_connect(m_content, "script-message-received::ipc", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler(m_content, "ipc");
        // Every page and frame may post, as on the program's own web views.
        add_script("window.ipc = { postMessage(text) { "
                   "window.webkit.messageHandlers.ipc.postMessage(String(text)); } };",
                   Frames::All);
        // The content manager is passed as a construction property, so the shim and every script
        // added later apply to this view.
        m_view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", m_content, nullptr));
        auto* settings = webkit_web_view_get_settings(m_view);
        // Media and WebRTC are enabled so that pages can make permission requests, which
        // on_permission_request counts.
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webrtc(settings, TRUE);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(m_view, "permission-request", G_CALLBACK(on_permission_request), this);
        // The view sits in a shown 800×600 window, so it has a GdkWindow to receive the hand-made
        // input events.
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }
    // Destroying the window destroys the view inside it; the content manager reference from _new
    // is released separately.
    ~PageHarness() {
        gtk_widget_destroy(m_window);
        g_object_unref(m_content);
    }
    // Copying is disabled because the signal handlers hold `this`.
    PageHarness(const PageHarness&) = delete;
    PageHarness& operator=(const PageHarness&) = delete;

    WebKitWebView* view() const { return m_view; }
    GtkWidget* window() const { return m_window; }

    // Scripts run in the order they were added, before the page's own.
    void add_script(const std::string& source, Frames frames) {
        // A script applies to documents loaded after it is added, so scripts must be added before
        // load or load_html.
        auto* script = webkit_user_script_new(source.c_str(),
                                              frames == Frames::All ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                                    : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        // Only the local reference is dropped; the content manager keeps the script.
        webkit_user_script_unref(script);
    }

    void load(const std::string& url) {
        // The flag is reset before loading so that the finish of an earlier load cannot end the
        // wait; the wait gives up after 10 s by throwing.
        m_loaded = false;
        webkit_web_view_load_uri(m_view, url.c_str());
        if (!spin_until([&] { return m_loaded; }))
            throw std::runtime_error("page did not load: " + url);
    }
    void load_html(const std::string& html) {
        m_loaded = false;
        webkit_web_view_load_html(m_view, html.c_str(), nullptr);
        if (!spin_until([&] { return m_loaded; }))
            throw std::runtime_error("HTML did not load");
    }

    // to_result sets exactly one of the two fields; when run or run_async times out, both stay
    // empty.
    struct ScriptResult {
        std::optional<std::string> json; // the value as JSON ("undefined" for undefined)
        std::optional<std::string> error;
    };

    // Runs `script` in the page and gives its value.
    ScriptResult run(const std::string& script) {
        // `pending` lives on this stack frame; the callback fills it in and sets `done`, which
        // ends the wait.
        Pending pending{this};
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            on_evaluated, &pending);
        spin_until([&] { return pending.done; }, std::chrono::seconds(20));
        return pending.result;
    }
    // Runs `body` as the body of an async function and gives what it resolves to.
    ScriptResult run_async(const std::string& body) {
        Pending pending{this};
        // The body is called with no arguments, and the value it resolves to arrives in on_called.
        webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, on_called, &pending);
        spin_until([&] { return pending.done; }, std::chrono::seconds(20));
        return pending.result;
    }
    // The JSON value of an expression, "" when it failed.
    std::string value(const std::string& expression) { return run(expression).json.value_or(""); }

    // Texts posted through window.ipc.postMessage since the last take_messages.
    std::vector<std::string> take_messages() {
        // Spins 50 ms first so that messages posted by a script run just before have arrived, then
        // hands them over and leaves the list empty.
        spin_for(std::chrono::milliseconds(50));
        return std::exchange(m_messages, {});
    }
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Counts messages since the last take_messages without removing them.
        return spin_until([&] { return m_messages.size() >= count; }, limit);
    }
    int permission_requests() const { return m_permission_requests; }

    // A real key press and release on the web view, as GTK delivers them.
    void press_key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
        // The window is presented and the view focused so the key events reach the page.
        gtk_window_present(GTK_WINDOW(m_window));
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
        auto* display = gtk_widget_get_display(m_window);
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        // The hardware keycode and group come from the keymap; if the keyval has no entry, both
        // stay 0.
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
        for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // The window is referenced because gdk_event_free releases the event's window.
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(m_view))));
            event->key.send_event = FALSE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.state = modifiers;
            event->key.keyval = keyval;
            if (count > 0) {
                event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
                event->key.group = static_cast<guint8>(keys[0].group);
            }
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        g_free(keys);
        // Gives the engine 100 ms to handle the press and release.
        spin_for(std::chrono::milliseconds(100));
    }

    // Real pointer input on the web view at (x, y) of the page, as GTK delivers it: a motion, or
    // `clicks` presses and releases of `button` in quick succession.
    void move_pointer(double x, double y) {
        GdkEvent* event = pointer_event(GDK_MOTION_NOTIFY, x, y);
        event->motion.x = x;
        event->motion.y = y;
        deliver(event);
    }
    void click(double x, double y, int clicks = 1, guint button = 1) {
        gtk_window_present(GTK_WINDOW(m_window));
        // Far enough from the last press that the engine counts this one afresh.
        m_event_time += 5000;
        move_pointer(x, y);
        for (int n = 0; n < clicks; ++n) {
            for (auto type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                GdkEvent* event = pointer_event(type, x, y);
                event->button.x = x;
                event->button.y = y;
                event->button.button = button;
                if (type == GDK_BUTTON_RELEASE)
                    event->button.state = GDK_BUTTON1_MASK;
                deliver(event);
            }
        }
        spin_for(std::chrono::milliseconds(100));
    }

    // What the web view shows, as an image surface (nullptr when the engine gave none).
    cairo_surface_t* snapshot() {
        // On a timeout, `done` stays false and nullptr is returned.
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
        } shot;
        webkit_web_view_get_snapshot(
            m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                auto& shot = *static_cast<Shot*>(data);
                // The surface from the finish call belongs to the caller.
                shot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
                shot.done = true;
            },
            &shot);
        spin_until([&] { return shot.done; }, std::chrono::seconds(20));
        return shot.surface;
    }

    template <typename Predicate>
    static bool spin_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(2000);
        }
        return true;
    }
    // Keeps the main context running for `duration`; the extra second makes sure the deadline of
    // spin_until is never hit first.
    static void spin_for(std::chrono::milliseconds duration) {
        auto end = std::chrono::steady_clock::now() + duration;
        spin_until([&] { return std::chrono::steady_clock::now() >= end; },
                   duration + std::chrono::seconds(1));
    }

  private:
    // Fills the fields shared by motion and button events; the caller sets the window-relative x
    // and y.
    GdkEvent* pointer_event(GdkEventType type, double x, double y) {
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(m_view));
        GdkEvent* event = gdk_event_new(type);
        // The same leading fields in motion and button events.
        event->any.window = GDK_WINDOW(g_object_ref(target));
        event->any.send_event = FALSE;
        int origin_x = 0, origin_y = 0;
        // Root coordinates are the view window's screen origin plus the page point: for example,
        // an origin of (100, 50) and the point (10, 20) give (110, 70).
        gdk_window_get_origin(target, &origin_x, &origin_y);
        if (type == GDK_MOTION_NOTIFY) {
            // Each event takes the next time, so times only increase.
            event->motion.time = ++m_event_time;
            event->motion.x_root = origin_x + x;
            event->motion.y_root = origin_y + y;
        } else {
            event->button.time = ++m_event_time;
            event->button.x_root = origin_x + x;
            event->button.y_root = origin_y + y;
        }
        // The seat's pointer is both the device and the source device, as for real pointer input.
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(m_window)));
        gdk_event_set_device(event, pointer);
        gdk_event_set_source_device(event, pointer);
        return event;
    }
    // Dispatches and frees the event, then spins 20 ms so the engine can process it.
    static void deliver(GdkEvent* event) {
        gtk_main_do_event(event);
        gdk_event_free(event);
        spin_for(std::chrono::milliseconds(20));
    }

    struct Pending {
        PageHarness* harness;
        bool done = false;
        ScriptResult result;
    };

    // Takes ownership of both arguments: on failure it copies the error message and clears the
    // error; on success it converts the value to JSON and releases it.
    static ScriptResult to_result(JSCValue* value, GError* error) {
        ScriptResult result;
        if (!value) {
            result.error = error ? error->message : "unknown error";
            g_clear_error(&error);
            return result;
        }
        if (jsc_value_is_undefined(value)) {
            result.json = "undefined";
        } else {
            // An indent of 0 gives compact JSON; a value with no JSON form falls back to
            // "undefined".
            char* json = jsc_value_to_json(value, 0);
            result.json = json ? json : "undefined";
            g_free(json);
        }
        g_object_unref(value);
        return result;
    }
    static void on_evaluated(GObject* view, GAsyncResult* async, gpointer data) {
        auto& pending = *static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
        pending.result = to_result(value, error);
        pending.done = true;
    }
    static void on_called(GObject* view, GAsyncResult* async, gpointer data) {
        auto& pending = *static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
        pending.result = to_result(value, error);
        pending.done = true;
    }
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Any posted value is stored as its string form, and a null conversion is stored as "".
        char* text = jsc_value_to_string(value);
        static_cast<PageHarness*>(self)->m_messages.emplace_back(text ? text : "");
        g_free(text);
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // Only the finished stage sets the flag; the earlier load stages are ignored.
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<PageHarness*>(self)->m_loaded = true;
    }
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self) {
        ++static_cast<PageHarness*>(self)->m_permission_requests;
        // Only counts the request; returning FALSE leaves the decision to WebKit's default
        // handling.
        return FALSE;
    }

    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    std::vector<std::string> m_messages;
    bool m_loaded = false;
    int m_permission_requests = 0;
    // Starts at 1000 and only grows, through click's jumps and pointer_event's increments.
    guint32 m_event_time = 1000;
};

} // namespace tarnwick::test
