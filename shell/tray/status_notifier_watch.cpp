/*
 * Tracks over D-Bus whether a StatusNotifierWatcher is present, whether it reports a registered
 * host and which items it lists, and calls on_change after each update of that view. The
 * constructor subscribes to the watcher's own signals, its PropertiesChanged, the bus's
 * NameOwnerChanged and a watch on the watcher's name. Appearance and the watcher's signals lead to
 * refresh, which fetches every watcher property asynchronously under one cancellable, so only the
 * latest reply reaches on_properties. A vanished watcher resets the view, and a host leaving the
 * bus schedules a delayed refresh. Every callback receives a raw this, so the destructor cancels
 * the pending call and removes each subscription.
 */
#include "shell/tray/status_notifier_watch.h"

#include <algorithm>

namespace tarnwick::shell {

static constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
static constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
static constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
static constexpr std::string_view HOST_PREFIX = "org.kde.StatusNotifierHost";
static constexpr int CALL_TIMEOUT_MS = 5000;
// A host that leaves is told to the watcher by the same NameOwnerChanged that we see; its list
// is read a little later, once it has dropped the host.
static constexpr guint HOST_GONE_DELAY_MS = 250;

// An entry matches when it equals the unique name or continues with '/':
// ":1.42/StatusNotifierItem" matches ":1.42", but ":1.420" does not.
bool lists_item(std::span<const std::string> items, std::string_view unique_name) {
    return std::ranges::any_of(items, [&](std::string_view item) {
        return item.starts_with(unique_name) &&
               (item.size() == unique_name.size() || item[unique_name.size()] == '/');
    });
}

// A prefix match only, so any name that begins with the prefix counts as a host.
bool is_host_name(std::string_view name) {
    return name.starts_with(HOST_PREFIX);
}

StatusNotifierWatch::StatusNotifierWatch(GDBusConnection* connection, std::function<void()> on_change)
    : m_connection(GObjectPtr<GDBusConnection>::ref(connection)), m_on_change(std::move(on_change)) {
    subscribe();
}

// Cancelling first makes a pending GetAll finish with G_IO_ERROR_CANCELLED, and on_get_all returns
// on that without touching this; the signal and name callbacks that hold this are removed next.
StatusNotifierWatch::~StatusNotifierWatch() {
    if (m_cancellable)
        g_cancellable_cancel(m_cancellable.get());
    for (guint id : m_subscriptions)
        g_dbus_connection_signal_unsubscribe(m_connection.get(), id);
    if (m_name_watch)
        g_bus_unwatch_name(m_name_watch);
}

// D-Bus: the watcher's name, its signals, and the hosts' names.
void StatusNotifierWatch::subscribe() {
    // A null member matches every signal of the watcher interface on its path.
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
        m_connection.get(), WATCHER_NAME, WATCHER_INTERFACE, nullptr, WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr));
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
        m_connection.get(), WATCHER_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr));
    // NameOwnerChanged is received for every name on the bus; the handler keeps only hosts that
    // leave.
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
        m_connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this, nullptr));
    // The name watch reports the watcher's presence through on_appeared and on_vanished, which
    // also run once to give the initial state.
    m_name_watch =
        g_bus_watch_name_on_connection(m_connection.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_appeared, on_vanished, this, nullptr);
}

void StatusNotifierWatch::on_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<StatusNotifierWatch*>(data);
    self->m_view.watcher = true;
    self->refresh();
}

void StatusNotifierWatch::on_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<StatusNotifierWatch*>(data);
    if (self->m_cancellable)
        g_cancellable_cancel(self->m_cancellable.get());
    // An answered view with every other field at its default, so a watcher known to be absent can
    // be told apart from one not yet asked.
    self->m_view = WatcherView{.answered = true};
    self->m_on_change();
}

void StatusNotifierWatch::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                            const char*, GVariant*, gpointer data) {
    static_cast<StatusNotifierWatch*>(data)->refresh();
}

void StatusNotifierWatch::on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                                const char*, GVariant* parameters, gpointer data) {
    const char* name = nullptr;
    const char* new_owner = nullptr;
    // The old owner is skipped with nullptr. An empty new owner means the name was released, so
    // only a host that leaves while a watcher is present causes a refresh.
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    auto* self = static_cast<StatusNotifierWatch*>(data);
    if (self->m_view.watcher && is_host_name(name) && !*new_owner)
        self->refresh_later();
}

void StatusNotifierWatch::refresh_later() {
    // Hosts that leave close together share one pending timer and cause one refresh.
    if (!m_host_gone_timer.pending())
        m_host_gone_timer.start(HOST_GONE_DELAY_MS, [this] { refresh(); });
}

void StatusNotifierWatch::refresh() {
    // Without a watcher there is nobody to ask, and on_vanished has already published the empty
    // view.
    if (!m_view.watcher)
        return;
    // Only the newest answer counts.
    if (m_cancellable)
        g_cancellable_cancel(m_cancellable.get());
    // Each call gets a new cancellable; cancelling the previous one makes its reply return early
    // in on_get_all.
    m_cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // NO_AUTO_START keeps the call from starting a watcher that is not running, and the reply must
    // have the type (a{sv}).
    g_dbus_connection_call(m_connection.get(), WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", WATCHER_INTERFACE), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, m_cancellable.get(), on_get_all,
                           this);
}

void StatusNotifierWatch::on_get_all(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error) {
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        // Cancellation comes from a newer refresh, from on_vanished or from the destructor, so
        // data must not be used.
        if (cancelled)
            return; // the watch may be gone
        // A watcher that doesn't answer shows nothing.
        auto* self = static_cast<StatusNotifierWatch*>(data);
        self->m_view.answered = true;
        self->m_view.host = false;
        self->m_view.items.clear();
        self->m_on_change();
        return;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    static_cast<StatusNotifierWatch*>(data)->on_properties(properties);
    g_variant_unref(properties);
    g_variant_unref(reply);
}

void StatusNotifierWatch::on_properties(GVariant* properties) {
    m_view.answered = true;
    gboolean host = FALSE;
    // A missing or non-boolean IsStatusNotifierHostRegistered leaves host false.
    m_view.host = g_variant_lookup(properties, "IsStatusNotifierHostRegistered", "b", &host) && host;
    m_view.items.clear();
    GVariantIter* items = nullptr;
    // Items are borrowed with &s and copied into the vector before the iterator is freed; a
    // missing list leaves the vector empty.
    if (g_variant_lookup(properties, "RegisteredStatusNotifierItems", "as", &items)) {
        const char* item = nullptr;
        while (g_variant_iter_next(items, "&s", &item))
            m_view.items.emplace_back(item);
        g_variant_iter_free(items);
    }
    m_on_change();
}

} // namespace tarnwick::shell
