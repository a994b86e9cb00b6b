#pragma once

#include "shell/glib_ptr.h"
#include "shell/one_shot_timer.h"

#include <functional>
#include <gio/gio.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the session bus says about status icons: whether a watcher runs, whether a host (a panel
// that shows the icons) has registered with it, and which items it lists. Main thread only.
namespace tarnwick::shell {

struct WatcherView {
    bool answered = false; // the bus has said whether a watcher runs
    bool watcher = false;
    bool host = false;
    std::vector<std::string> items; // RegisteredStatusNotifierItems
};

// Whether `items` holds an item of the connection `unique_name`: watchers list an item that
// registered by its object path as the bare name or as the name followed by the path.
bool lists_item(std::span<const std::string> items, std::string_view unique_name);

// Whether `name` is a host's bus name (org.kde.StatusNotifierHost-<pid>, and the like).
bool is_host_name(std::string_view name);

class StatusNotifierWatch {
  public:
    // `on_change` runs on the main thread after each change of the view; it may read `view()`
    // but must not destroy the watch.
    StatusNotifierWatch(GDBusConnection* connection, std::function<void()> on_change);
    ~StatusNotifierWatch();
    StatusNotifierWatch(const StatusNotifierWatch&) = delete;
    StatusNotifierWatch& operator=(const StatusNotifierWatch&) = delete;

    const WatcherView& view() const { return m_view; }
    // Reads the watcher's properties again; the answer arrives through `on_change`.
    void refresh();

  private:
    void subscribe();
    void on_properties(GVariant* properties);
    void refresh_later();
    static void on_appeared(GDBusConnection*, const char*, const char*, gpointer self);
    static void on_vanished(GDBusConnection*, const char*, gpointer self);
    static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant*, gpointer self);
    static void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                      GVariant* parameters, gpointer self);
    static void on_get_all(GObject* source, GAsyncResult* result, gpointer self);

    GObjectPtr<GDBusConnection> m_connection;
    std::function<void()> m_on_change;
    WatcherView m_view;
    GObjectPtr<GCancellable> m_cancellable;
    guint m_name_watch = 0;
    std::vector<guint> m_subscriptions;
    OneShotTimer m_host_gone_timer;
};

} // namespace tarnwick::shell
