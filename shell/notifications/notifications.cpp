/*
 * Shows desktop notifications on the freedesktop notification service without blocking. All of its
 * state sits in a shared State that async callbacks reach only through weak pointers. show queues
 * a request, then either pumps the queue or, with no connection and none being made, starts one.
 * on_connected subscribes to the service's signals and to owner changes of its name, then pumps.
 * Each Notify call counts in in_flight until its reply frees the slot, pumps again and records the
 * returned id and sender in shown. Signal handlers prune shown and report default-action clicks;
 * drop_connection clears it all, and a later show connects again.
 */
#include "shell/notifications/notifications.h"

#include "core/log.h"
#include "shell/glib_ptr.h"

#include <deque>
#include <gio/gio.h>
#include <map>
#include <string_view>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";
static constexpr const char* SERVICE = "org.freedesktop.Notifications";
static constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";

// Bounds on what a page can make us hold: notifications waiting for the bus or for a free call,
// calls in flight, and shown notifications whose click we still listen for (the oldest is
// forgotten first).
static constexpr std::size_t MAX_WAITING = 1024;
static constexpr std::size_t MAX_IN_FLIGHT = 32;
static constexpr std::size_t MAX_SHOWN = 1024;

// Keyed in State::shown by the id the service returned for it.
struct Shown {
    std::string page_id;
    std::string owner; // the unique bus name of the service that took it
};

// Owned only by Notifications. Async callbacks hold it weakly, while signal handlers get the raw
// pointer, which stays valid because drop_connection, run by the destructor, removes every handler
// first.
struct Notifications::State {
    std::function<void(const std::string&)> on_click;
    // Cancelled by the destructor, so a connection being made and calls awaiting replies finish
    // early.
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    GObjectPtr<GDBusConnection> connection;
    // Keeps show from starting a second connection while one is being made; cleared in every
    // outcome of connect.
    bool connecting = false;
    std::deque<page::Notify> waiting; // until the connection stands and a call is free
    // Raised in send and lowered in on_notify_reply, but only while the State still lives.
    std::size_t in_flight = 0;
    // std::map orders by id, so the entry dropped at MAX_SHOWN is the one with the lowest id.
    std::map<guint32, Shown> shown;
    std::vector<guint> subscriptions;
    // 0 means no handler is connected.
    gulong closed_handler = 0;

    void connect(const std::shared_ptr<State>& self);
    void on_connected(GDBusConnection* connection, const std::shared_ptr<State>& self);
    void drop_connection();
    void send(page::Notify request, const std::shared_ptr<State>& self);
    // Sends what waits, as far as the bound on calls in flight lets it.
    void pump(const std::shared_ptr<State>& self);
    // Only logs; each request that is dropped gets one warning.
    void fail(std::string_view message) { TW_WARN(LOG_TARGET, "notification: {}", message); }
};

namespace {

// Async callbacks may come after the feature is gone: they hold it weakly.
using WeakState = std::weak_ptr<Notifications::State>;

// Allocated per Notify call and freed by its reply callback, which carries page_id through to
// shown.
struct CallData {
    WeakState state;
    std::string page_id;
};

std::string error_text(GError* error) {
    return error ? error->message : "unknown error";
}

} // namespace

static void on_action_invoked(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
    // Drops the signal unless the service recorded for that id sent it.
    auto& state = *static_cast<Notifications::State*>(data);
    if (!sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
        return;
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto entry = state.shown.find(id);
    // Another client on the bus could send look-alike signals: only the service's own count.
    if (entry == state.shown.end() || entry->second.owner != sender)
        return;
    // The entry is moved out and erased before on_click runs, so a notification reports at most
    // one click even if on_click ends the feature.
    std::string page_id = std::move(entry->second.page_id);
    state.shown.erase(entry);
    // Any action removes the entry; only the key "default" calls on_click.
    if (std::string_view(action) == "default")
        state.on_click(page_id);
}

static void on_notification_closed(GDBusConnection*, const char* sender, const char*, const char*,
                                   const char*, GVariant* parameters, gpointer data) {
    auto& state = *static_cast<Notifications::State*>(data);
    if (!sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return;
    guint32 id = 0;
    guint32 reason = 0;
    // reason is not used: a close of any kind forgets the entry, but only when its own service
    // sent it.
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto entry = state.shown.find(id);
    if (entry != state.shown.end() && entry->second.owner == sender)
        state.shown.erase(entry);
}

// The service left the bus: nothing it showed can be clicked any more.
static void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant* parameters, gpointer data) {
    auto& state = *static_cast<Notifications::State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // Entries from other owners stay; a newly taken name reports an empty old owner, and no
    // recorded sender is empty.
    std::erase_if(state.shown, [&](const auto& entry) { return entry.second.owner == old_owner; });
}

// The bus itself went away (the session ended, or its daemon died); the next notification
// connects again.
static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    // Runs inside the connection's own closed signal; drop_connection releases the reference held
    // on it.
    static_cast<Notifications::State*>(data)->drop_connection();
}

// Unsubscribes only when there is a connection, and forgets shown because those ids came with that
// connection's signals. waiting and in_flight are left as they are; replies to calls still in
// flight see another connection and record nothing.
void Notifications::State::drop_connection() {
    if (connection) {
        for (guint id : subscriptions)
            g_dbus_connection_signal_unsubscribe(connection.get(), id);
        if (closed_handler)
            g_signal_handler_disconnect(connection.get(), closed_handler);
    }
    subscriptions.clear();
    closed_handler = 0;
    shown.clear();
    connection.reset();
}

static void on_connection_ready(GObject*, GAsyncResult* result, gpointer data) {
    // The heap WeakState made in connect is owned and freed here.
    std::unique_ptr<WeakState> weak(static_cast<WeakState*>(data));
    g_autoptr(GError) error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    auto state = weak->lock();
    if (!state) {
        // Nobody adopts the new connection once the State is gone, so its reference is dropped
        // here.
        if (connection)
            g_object_unref(connection);
        return;
    }
    state->connecting = false;
    if (!connection) {
        // A failed connect warns once for each waiting request and empties the queue; the next
        // show tries to connect again.
        auto waiting = std::exchange(state->waiting, {});
        for (std::size_t i = 0; i < waiting.size(); ++i)
            state->fail(error_text(error));
        return;
    }
    state->on_connected(connection, state);
}

// The address is looked up synchronously and the connection made asynchronously. A failed lookup
// warns for each waiting request, as a failed connect does.
void Notifications::State::connect(const std::shared_ptr<State>& self) {
    connecting = true;
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        connecting = false;
        auto dropped = std::exchange(waiting, {});
        for (std::size_t i = 0; i < dropped.size(); ++i)
            fail(error_text(error));
        return;
    }
    // A connection of our own, not the shared one: losing the bus must not end the program.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), on_connection_ready, new WeakState(self));
}

// Takes over the reference from g_dbus_connection_new_for_address_finish. Every handler gets
// `this`, and drop_connection later removes them by the recorded ids.
void Notifications::State::on_connected(GDBusConnection* adopted, const std::shared_ptr<State>& self) {
    connection = GObjectPtr<GDBusConnection>::adopt(adopted);
    auto subscribe = [&](const char* sender, const char* interface, const char* member, const char* path,
                         const char* arg0, GDBusSignalCallback callback) {
        subscriptions.push_back(
            g_dbus_connection_signal_subscribe(connection.get(), sender, interface, member, path, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
    };
    // Subscribed before any notification exists, so a quick click isn't missed.
    subscribe(SERVICE, SERVICE, "ActionInvoked", SERVICE_PATH, nullptr, on_action_invoked);
    subscribe(SERVICE, SERVICE, "NotificationClosed", SERVICE_PATH, nullptr, on_notification_closed);
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
              SERVICE, on_name_owner_changed);
    closed_handler = g_signal_connect(connection.get(), "closed", G_CALLBACK(on_connection_closed), this);
    pump(self);
}

// Stops at MAX_IN_FLIGHT: with 40 waiting and none in flight, 32 are sent and 8 wait for replies
// to free slots.
void Notifications::State::pump(const std::shared_ptr<State>& self) {
    while (connection && in_flight < MAX_IN_FLIGHT && !waiting.empty()) {
        page::Notify request = std::move(waiting.front());
        waiting.pop_front();
        send(std::move(request), self);
    }
}

static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusMessage) reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    auto state = call->state.lock();
    if (!state)
        return;
    // The slot is freed and the queue pumped before the reply is examined, so a failed call still
    // lets the next one go.
    --state->in_flight;
    state->pump(state);
    if (!reply) {
        state->fail(error_text(error));
        return;
    }
    if (g_dbus_message_to_gerror(reply, &error)) {
        state->fail(error_text(error));
        return;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    const char* sender = g_dbus_message_get_sender(reply);
    if (!body || !sender || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        state->fail("the notification service gave an unexpected answer");
        return;
    }
    // The reply may come after the connection was lost and replaced: its signals are gone.
    if (state->connection.get() != G_DBUS_CONNECTION(source))
        return;
    guint32 id = 0;
    g_variant_get(body, "(u)", &id);
    // At MAX_SHOWN the lowest id is forgotten to make room for the new entry.
    if (state->shown.size() >= MAX_SHOWN)
        state->shown.erase(state->shown.begin());
    state->shown[id] = Shown{std::move(call->page_id), sender};
}

void Notifications::State::send(page::Notify request, const std::shared_ptr<State>& self) {
    const char* actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call(SERVICE, SERVICE_PATH, SERVICE, "Notify");
    g_dbus_message_set_body(call, g_variant_new("(susss^asa{sv}i)", "Tarnwick", 0u, "", request.title.c_str(),
                                                request.body.c_str(), actions, &hints, -1));
    ++in_flight;
    g_dbus_connection_send_message_with_reply(connection.get(), call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1,
                                              nullptr, cancellable.get(), on_notify_reply,
                                              new CallData{self, std::move(request.id)});
}

Notifications::Notifications(std::function<void(const std::string& id)> on_click)
    : m_state(std::make_shared<State>()) {
    m_state->on_click = std::move(on_click);
}

// Cancels first, so pending operations end cancelled, then removes every handler. The reply
// callbacks that follow find the State gone and return.
Notifications::~Notifications() {
    g_cancellable_cancel(m_state->cancellable.get());
    m_state->drop_connection();
}

// Past MAX_WAITING the request is dropped with a warning. Otherwise it is queued: sent now when
// connected, sent by on_connected while a connection is being made, or it starts a connection.
void Notifications::show(page::Notify request) {
    if (m_state->waiting.size() >= MAX_WAITING) {
        m_state->fail("too many notifications at once");
        return;
    }
    m_state->waiting.push_back(std::move(request));
    if (m_state->connection)
        m_state->pump(m_state);
    else if (!m_state->connecting)
        m_state->connect(m_state);
}

std::size_t Notifications::pending() const {
    // Counts queued requests, unanswered calls and shown entries still listened for.
    return m_state->waiting.size() + m_state->in_flight + m_state->shown.size();
}

} // namespace tarnwick::shell
