/*
 * Turns a page's "notify" message into a request cut to size, and shows it on the freedesktop
 * notification service while blocking the calling thread until a signal handler records an
 * outcome. show_desktop_notification makes a new main context the thread default and opens its own
 * session-bus connection. It subscribes to the service's signals and to owner changes of its name,
 * sends Notify, and records the returned id and sender in a Wait. It then iterates the context
 * until the Wait holds an outcome. show_notification turns DefaultAction into a call of on_click,
 * and spawn_notification runs that on a detached thread.
 */
#include "shell/notifications.h"

#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "shell/app.h"
#include "shell/bridge.h"

#include <gio/gio.h>
#include <optional>
#include <string_view>

namespace tarnwick::shell {

using nlohmann::json;

static constexpr const char* SERVICE = "org.freedesktop.Notifications";
static constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";

// The first `limit` characters of UTF-8 text (which the JSON reader has already checked).
static std::string cut_characters(std::string_view text, std::size_t limit) {
    // Counts only bytes that are not continuation bytes (10xxxxxx), so the cut never splits a
    // character. For "héllo" with limit 2, the lead bytes at 0 and 1 bring the count to 2, and the
    // lead byte of 'l' at offset 3 returns the first 3 bytes, "hé". A limit of 0 gives "", and
    // text within the limit comes back whole.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool starts_character = (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        if (starts_character && characters++ == limit)
            return std::string(text.substr(0, at));
    }
    return std::string(text);
}

// Empty when the message is not an object, lacks the member or holds a non-string there.
static std::optional<std::string> text_member(const json& message, const char* name) {
    if (!message.is_object())
        return std::nullopt;
    auto member = message.find(name);
    if (member == message.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// Defaults apply only to a missing or non-string member, and the cut is made after the default is
// chosen.
NotificationRequest notification_request(const json& message) {
    return {
        .id = cut_characters(text_member(message, "id").value_or(""), 64),
        .title = cut_characters(text_member(message, "title").value_or("Tarnwick"), 200),
        .body = cut_characters(text_member(message, "body").value_or(""), 1000),
    };
}

namespace {

// What the signal handlers learn while the thread waits.
struct Wait {
    // Stays empty until Notify is answered; from_owner compares the signal's sender with it.
    std::string owner; // the unique bus name that took the notification
    // 0 until the reply is read, and from_owner refuses every signal while it is 0.
    guint32 id = 0;
    // The first handler to set it wins; the others check it and leave it. Its being set ends the
    // wait loop.
    std::optional<NotificationOutcome> outcome;
};

// Makes `context` the thread's default for as long as it lives, so signals are dispatched to it.
class ThreadContext {
  public:
    // The context is pushed on creation and popped and unreffed on destruction. Declared first in
    // show_desktop_notification, it is destroyed after the connection made in that context.
    ThreadContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return m_context; }

  private:
    GMainContext* m_context;
};

// Each handler gets a raw Wait pointer, so a Subscription must be destroyed before the Wait it was
// given; the destructor unsubscribes.
class Subscription {
  public:
    Subscription(GDBusConnection* connection, const char* sender, const char* interface, const char* member,
                 const char* path, const char* arg0, GDBusSignalCallback callback, Wait* wait)
        : m_connection(connection),
          m_id(g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, callback, wait, nullptr)) {}
    ~Subscription() { g_dbus_connection_signal_unsubscribe(m_connection, m_id); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    GDBusConnection* m_connection;
    guint m_id;
};

} // namespace

// Takes the error, frees it, and gives its text, or "unknown error" for null.
static std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// Another client on the bus could send us look-alike signals: only the service's own count.
static bool from_owner(const Wait& wait, const char* sender) {
    return sender && wait.owner == sender && wait.id != 0;
}

static void on_action_invoked(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    // The type is checked before g_variant_get, which would not accept parameters of another
    // shape.
    if (!from_owner(wait, sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
        return;
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // Other notifications' ids are ignored, and an outcome already set is kept.
    if (id != wait.id || wait.outcome)
        return;
    // The action key "default" counts as a click; every other key is OtherAction.
    wait.outcome = std::string_view(action) == "default" ? NotificationOutcome::DefaultAction
                                                         : NotificationOutcome::OtherAction;
}

static void on_notification_closed(GDBusConnection*, const char* sender, const char*, const char*,
                                   const char*, GVariant* parameters, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    if (!from_owner(wait, sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // reason is read but not used: every kind of closing maps to Closed.
    if (id == wait.id && !wait.outcome)
        wait.outcome = NotificationOutcome::Closed;
}

// The subscription's arg0 is SERVICE, so only owner changes of the service's name come here.
static void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant* parameters, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // A newly taken name reports an empty old owner, which would match a still-empty owner; the
    // emptiness check keeps that from ending the wait.
    if (!wait.owner.empty() && wait.owner == old_owner && !wait.outcome)
        wait.outcome = NotificationOutcome::ServiceGone;
}

// The bus itself went away (the session ended, or its daemon died): no signal can come any more.
static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    if (!wait.outcome)
        wait.outcome = NotificationOutcome::ServiceGone;
}

core::Result<NotificationOutcome> show_desktop_notification(const NotificationRequest& request) {
    ThreadContext context;

    GError* error = nullptr;
    // Finds the session bus address synchronously; failure returns its message as the error.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address)
        return core::make_error("{}", take_message(error));
    // A connection of our own: its signals come to this thread's context and it closes with the thread.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection)
        return core::make_error("{}", take_message(error));

    // Declared before the block so that it outlives the subscriptions and the closed handler
    // inside it.
    Wait wait;
    {
        // Subscribed before the notification exists, so a quick click isn't missed; the handlers
        // only run once this thread iterates its context, by which time the id is known.
        Subscription actions(connection, SERVICE, SERVICE, "ActionInvoked", SERVICE_PATH, nullptr,
                             on_action_invoked, &wait);
        Subscription closed(connection, SERVICE, SERVICE, "NotificationClosed", SERVICE_PATH, nullptr,
                            on_notification_closed, &wait);
        // arg0 SERVICE narrows NameOwnerChanged to the service's own name.
        Subscription owner(connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           "/org/freedesktop/DBus", SERVICE, on_name_owner_changed, &wait);

        // Actions go as key and label pairs: one action with key "default" and label "Open". The
        // nullptr ends the array that ^as reads.
        const char* actions_list[] = {"default", "Open", nullptr};
        GVariantBuilder hints;
        // Left empty: the hints dictionary carries no entries, and g_variant_new consumes the
        // builder.
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Notify takes the app name, a replaces id of 0 for a new notification, an empty icon, the
        // title and body, the actions, the hints, and -1 for the service's own expiry time.
        g_autoptr(GDBusMessage) call =
            g_dbus_message_new_method_call(SERVICE, SERVICE_PATH, SERVICE, "Notify");
        g_dbus_message_set_body(call,
                                g_variant_new("(susss^asa{sv}i)", "Tarnwick", 0u, "", request.title.c_str(),
                                              request.body.c_str(), actions_list, &hints, -1));
        // Blocks this thread with no timeout of its own (-1 uses the default). Signal handlers
        // cannot run yet, because the context is not iterated here.
        g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
            connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &error);
        if (!reply)
            return core::make_error("{}", take_message(error));
        // A D-Bus error reply is turned into a GError and returned.
        if (g_dbus_message_to_gerror(reply, &error))
            return core::make_error("{}", take_message(error));
        GVariant* body = g_dbus_message_get_body(reply);
        // The reply's sender is the service's unique name, which the handlers compare with each
        // signal's sender.
        const char* sender = g_dbus_message_get_sender(reply);
        if (!body || !sender || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")))
            return core::make_error("the notification service gave an unexpected answer");
        g_variant_get(body, "(u)", &wait.id);
        wait.owner = sender;

        // Emitted in this thread's context, where the connection was made.
        gulong closed_handler =
            g_signal_connect(connection, "closed", G_CALLBACK(on_connection_closed), &wait);
        // Blocks on this thread's context only, where this connection's signals and its closed
        // signal are dispatched.
        while (!wait.outcome)
            g_main_context_iteration(context.get(), TRUE);
        // Disconnected before the block ends, so the closing at the end cannot reach a handler of
        // this Wait. Leaving the block unsubscribes all three signals.
        g_signal_handler_disconnect(connection, closed_handler);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    return *wait.outcome;
}

// A failure is only logged. OtherAction, Closed and ServiceGone end silently; only DefaultAction
// calls on_click.
void show_notification(const NotificationRequest& request,
                       const std::function<void(const std::string&)>& on_click) {
    auto outcome = show_desktop_notification(request);
    if (!outcome) {
        TW_WARN("tarnwick_native", "notification: {}", outcome.error().message);
        return;
    }
    if (*outcome == NotificationOutcome::DefaultAction)
        on_click(request.id);
}

void spawn_notification(NotificationRequest request, std::function<void(const std::string&)> on_click) {
    // The request and callback are moved into the thread's lambda, so the thread owns them until
    // show_notification returns.
    auto thread = core::spawn_thread("", [request = std::move(request), on_click = std::move(on_click)] {
        show_notification(request, on_click);
    });
    // A thread that fails to start ends the program; a started one is detached and never joined.
    if (!thread)
        core::panic("failed to spawn thread");
    thread->detach();
}

void spawn_notification(NotificationRequest request, EventLoopProxy proxy) {
    // The proxy is moved into the click callback, and the result of send is discarded.
    spawn_notification(std::move(request), [proxy = std::move(proxy)](const std::string& id) {
        (void)proxy.send(events::NotificationClicked{id});
    });
}

void on_notification_clicked(App& app, const std::string& id) {
    // Restores the window from minimized before focusing it, then sends {"id": id} to the page.
    app.main_window->set_minimized(false);
    app.main_window->focus();
    send_to_page(*app.main_webview, "notification", json{{"id", id}});
}

} // namespace tarnwick::shell
