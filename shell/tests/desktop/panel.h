#pragma once

// A panel's view of tray icons: the items a status-notifier watcher lists, their properties, and
// their menus read and clicked over com.canonical.dbusmenu, from a connection of its own on the
// given bus. Calls are asynchronous and run the default main context until answered, so the
// item may live in this very process (a Tray on the same main context) or in another.

#include "session_services.h"

#include <algorithm>
#include <chrono>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::test {

// Runs the default main context until `done` or a time-out. A `done` that never holds runs it for
// a fixed while, for tests that wait for nothing to happen.
template <typename Predicate>
bool iterate_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A connection of its own to the message bus at `bus_address`, that doesn't end the process when
// the bus goes. Throws, with `what` in the text, when it can't connect.
inline GDBusConnection* connect_to_bus(const std::string& bus_address, const std::string& what) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        std::string message = what + ": " + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

class Panel {
  public:
    using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

    // Where an item lives.
    struct Item {
        std::string name;
        std::string path;
    };

    // One line of a menu (absent dbusmenu properties have their defaults).
    struct Line {
        std::int32_t id = 0;
        std::string type = "standard";
        std::string label;
        bool enabled = true;
        bool visible = true;
        std::string toggle_type;
        std::int32_t toggle_state = -1; // -1: not given
        bool shortcut = false;
    };

    explicit Panel(const std::string& bus_address)
        : m_connection(connect_to_bus(bus_address, "panel connection")) {}
    ~Panel() { g_object_unref(m_connection); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // The item the process `pid` registered with the watcher, once the watcher lists it.
    std::optional<Item> wait_for_item_of(pid_t pid,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<Item> found;
        iterate_until(
            [&] {
                for (const auto& item : items())
                    if (pid_of(item.name) == pid && !menu(item).empty())
                        found = item;
                return found.has_value();
            },
            limit);
        return found;
    }

    // The watcher's items. A panel reads the names from RegisteredStatusNotifierItems; this watcher
    // gives each one's object path beside it in RegisteredSNIEntries.
    std::vector<Item> items() {
        std::vector<Item> items;
        auto names = strings(watcher_property("RegisteredStatusNotifierItems"));
        auto entries = watcher_property("RegisteredSNIEntries");
        if (!entries)
            return items;
        const char* name = nullptr;
        const char* path = nullptr;
        GVariantIter iter;
        g_variant_iter_init(&iter, entries.get());
        while (g_variant_iter_next(&iter, "(&s&s)", &name, &path))
            if (g_dbus_is_name(name) && std::find(names.begin(), names.end(), name) != names.end())
                items.push_back({name, path});
        return items;
    }

    // A text property of the item; empty when the item does not answer.
    std::string text(const Item& item, const char* key) {
        auto value = property(item.name, item.path, "org.kde.StatusNotifierItem", key);
        return value ? g_variant_get_string(value.get(), nullptr) : "";
    }
    std::string menu(const Item& item) { return text(item, "Menu"); }

    std::vector<Line> layout(const Item& item) {
        auto reply = call(item.name, menu(item), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<Line> lines;
        if (!reply.value)
            return lines;
        Variant root = adopt(g_variant_get_child_value(reply.value.get(), 1));
        Variant children = adopt(g_variant_get_child_value(root.get(), 2));
        for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
            Variant boxed = adopt(g_variant_get_child_value(children.get(), i));
            Variant child = adopt(g_variant_get_variant(boxed.get()));
            lines.push_back(read_line(child.get()));
        }
        return lines;
    }

    // The line with `label`; an exception when there is none.
    Line line(const Item& item, const std::string& label) {
        for (const auto& line : layout(item))
            if (line.label == label)
                return line;
        throw std::runtime_error("no menu line " + label);
    }

    // A click as a panel sends it. Gives the error text of a refused call, else empty.
    std::string click(const Item& item, const std::string& label) {
        auto reply =
            call(item.name, menu(item), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", line(item, label).id, "clicked", g_variant_new_int32(0), 0u));
        return reply.error;
    }

    // Whether the item still answers on the bus.
    bool answers(const Item& item) {
        return property(item.name, item.path, "org.kde.StatusNotifierItem", "Id") != nullptr;
    }

  private:
    struct Reply {
        Variant value{nullptr, &g_variant_unref};
        std::string error;
    };

    static Variant adopt(GVariant* value) { return Variant(value, &g_variant_unref); }

    Reply call(const std::string& name, const std::string& path, const char* interface, const char* method,
               GVariant* parameters) {
        struct Pending {
            bool done = false;
            Reply reply;
        } pending;
        g_dbus_connection_call(
            m_connection, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                GError* error = nullptr;
                pending->reply.value =
                    adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
                if (error) {
                    pending->reply.error = error->message;
                    g_error_free(error);
                }
                pending->done = true;
            },
            &pending);
        // The call's own time-out ends it; `pending` must outlive the callback in any case.
        while (!pending.done)
            g_main_context_iteration(nullptr, TRUE);
        return std::move(pending.reply);
    }

    Variant property(const std::string& name, const std::string& path, const char* interface,
                     const char* key) {
        auto reply =
            call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, key));
        if (!reply.value)
            return adopt(nullptr);
        GVariant* boxed = nullptr;
        g_variant_get(reply.value.get(), "(v)", &boxed);
        return adopt(boxed);
    }

    Variant watcher_property(const char* key) {
        return property(StatusNotifierWatcher::NAME, StatusNotifierWatcher::PATH,
                        "org.kde.StatusNotifierWatcher", key);
    }

    static std::vector<std::string> strings(const Variant& list) {
        std::vector<std::string> texts;
        if (!list)
            return texts;
        const char* text = nullptr;
        GVariantIter iter;
        g_variant_iter_init(&iter, list.get());
        while (g_variant_iter_next(&iter, "&s", &text))
            texts.push_back(text);
        return texts;
    }

    std::optional<pid_t> pid_of(const std::string& name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
        if (!reply.value)
            return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.value.get(), "(u)", &pid);
        return pid_t(pid);
    }

    static Line read_line(GVariant* child) {
        Line line;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &line.id, &properties, nullptr);
        GVariantIter iter;
        const char* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, properties);
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            std::string_view name = key;
            if (name == "type")
                line.type = g_variant_get_string(value, nullptr);
            else if (name == "label")
                line.label = g_variant_get_string(value, nullptr);
            else if (name == "enabled")
                line.enabled = g_variant_get_boolean(value);
            else if (name == "visible")
                line.visible = g_variant_get_boolean(value);
            else if (name == "toggle-type")
                line.toggle_type = g_variant_get_string(value, nullptr);
            else if (name == "toggle-state")
                line.toggle_state = g_variant_get_int32(value);
            else if (name == "shortcut")
                line.shortcut = true;
            g_variant_unref(value);
        }
        g_variant_unref(properties);
        return line;
    }

    GDBusConnection* m_connection = nullptr;
};

// The half of a panel that shows the icons: owns org.kde.StatusNotifierHost-<pid> on a
// connection of its own and registers that name with the watcher, as a panel does when it starts.
// The name goes with the object (its connection closes), as when a panel ends.
class StatusNotifierHost {
  public:
    explicit StatusNotifierHost(const std::string& bus_address)
        : m_name("org.kde.StatusNotifierHost-" + std::to_string(::getpid())),
          m_connection(connect_to_bus(bus_address, "host connection")) {
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
             g_variant_new("(su)", m_name.c_str(), 4u /* DO_NOT_QUEUE */));
        call(StatusNotifierWatcher::NAME, StatusNotifierWatcher::PATH, "org.kde.StatusNotifierWatcher",
             "RegisterStatusNotifierHost", g_variant_new("(s)", m_name.c_str()));
    }
    ~StatusNotifierHost() {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  private:
    [[noreturn]] void fail(const std::string& what, GError* error) {
        std::string message = what + ": " + error->message;
        g_error_free(error);
        if (m_connection)
            g_object_unref(m_connection);
        throw std::runtime_error(message);
    }
    void call(const char* name, const char* path, const char* interface, const char* method,
              GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, name, path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply)
            fail(method, error);
        g_variant_unref(reply);
    }

    std::string m_name;
    GDBusConnection* m_connection = nullptr;
};

} // namespace tarnwick::test
