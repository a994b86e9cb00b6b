// The tray as a panel sees it: a real status-notifier watcher on a private session bus, the item
// it lists, and the item's menu read and clicked over the dbusmenu interface from a connection
// of the panel's own.
#include "core/autostart.h"
#include "core/build_config.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "session_services.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_icon_image.h"
#include "shell/tray/tray_toggles.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace tarnwick::shell {
namespace {

using namespace std::chrono_literals;

// One bus and one watcher for the whole run: the status-icon library keeps the process's
// session connection for good.
struct Desktop : testing::Environment {
    void SetUp() override {
        bus = std::make_unique<test::PrivateBus>(dir.path());
        watcher = std::make_unique<test::StatusNotifierWatcher>();
        gtk_init(nullptr, nullptr);
        GError* error = nullptr;
        panel = g_dbus_connection_new_for_address_sync(
            bus->address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!panel)
            throw std::runtime_error(error->message);
        g_dbus_connection_set_exit_on_close(panel, FALSE);
    }
    void TearDown() override {
        g_clear_object(&panel);
        watcher.reset();
    }

    TempDir dir;
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::StatusNotifierWatcher> watcher;
    GDBusConnection* panel = nullptr;
};

Desktop* desktop = static_cast<Desktop*>(testing::AddGlobalTestEnvironment(new Desktop));

// Runs the main context (where the Tray answers) until `done` or a time-out. Tests that wait
// for nothing to happen run it for a fixed while with a `done` that never holds.
template <typename Predicate> bool iterate_until(Predicate done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(5ms);
    }
    return done();
}

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

Variant adopt(GVariant* value) {
    return Variant(value, &g_variant_unref);
}

struct Reply {
    Variant value{nullptr, &g_variant_unref};
    std::string error;
};

// A method call from the panel's connection.
Reply call(const std::string& name, const std::string& path, const char* interface, const char* method,
           GVariant* parameters) {
    struct Pending {
        bool done = false;
        Reply reply;
    } pending;
    g_dbus_connection_call(
        desktop->panel, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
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
    iterate_until([&] { return pending.done; });
    return std::move(pending.reply);
}

// A property's value, null when the call fails.
Variant property(const std::string& name, const std::string& path, const char* interface, const char* key) {
    auto reply =
        call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, key));
    if (!reply.value)
        return adopt(nullptr);
    GVariant* boxed = nullptr;
    g_variant_get(reply.value.get(), "(v)", &boxed);
    return adopt(boxed);
}

std::string string_property(const std::string& name, const std::string& path, const char* key) {
    auto value = property(name, path, "org.kde.StatusNotifierItem", key);
    return value ? g_variant_get_string(value.get(), nullptr) : "";
}

// Where an item lives: its bus name and object path.
struct ItemAddress {
    std::string name;
    std::string path;
};

// The items the watcher lists. A panel reads the names from RegisteredStatusNotifierItems; this
// watcher gives each one's object path beside it in RegisteredSNIEntries.
std::vector<ItemAddress> registered_items() {
    std::vector<ItemAddress> items;
    auto entries = property(test::StatusNotifierWatcher::NAME, test::StatusNotifierWatcher::PATH,
                            "org.kde.StatusNotifierWatcher", "RegisteredSNIEntries");
    if (!entries)
        return items;
    const char* name = nullptr;
    const char* path = nullptr;
    GVariantIter iter;
    g_variant_iter_init(&iter, entries.get());
    while (g_variant_iter_next(&iter, "(&s&s)", &name, &path))
        items.push_back({name, path});
    return items;
}

std::vector<std::string> registered_names() {
    std::vector<std::string> names;
    auto list = property(test::StatusNotifierWatcher::NAME, test::StatusNotifierWatcher::PATH,
                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!list)
        return names;
    const char* name = nullptr;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    while (g_variant_iter_next(&iter, "&s", &name))
        names.push_back(name);
    return names;
}

// One line of the menu as the dbusmenu layout gives it (absent properties have their defaults).
struct PanelLine {
    std::int32_t id = 0;
    std::string type = "standard";
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::string toggle_type;
    std::int32_t toggle_state = -1;
    bool shortcut = false;
};

std::vector<PanelLine> read_layout(const ItemAddress& item, const std::string& menu) {
    auto reply = call(item.name, menu, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<PanelLine> lines;
    if (!reply.value)
        return lines;
    GVariant* root = g_variant_get_child_value(reply.value.get(), 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        PanelLine line;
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
        g_variant_unref(child);
        g_variant_unref(boxed);
        lines.push_back(line);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return lines;
}

class TrayOnThePanel : public testing::Test {
  protected:
    void SetUp() override {
        env.set("FLATPAK_ID", std::nullopt);
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("TARNWICK_CONFIG_DIR", (home.path() / "tarnwick").string());
    }
    void TearDown() override {
        tray.reset();
        iterate_until([] { return false; }, 50ms); // let the item leave the bus
    }

    // Builds the tray and waits until the watcher lists an item of this process.
    void show(bool keep, AutostartItem autostart, Tray::ActionHandler handler = {}) {
        if (!handler)
            handler = [this](TrayAction action) { actions.push_back(action); };
        auto built = Tray::create({"3.0.0", keep, autostart}, std::move(handler));
        ASSERT_TRUE(built) << built.error().message;
        tray = std::move(*built);
        GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        std::string unique = g_dbus_connection_get_unique_name(ours);
        g_object_unref(ours);
        ASSERT_TRUE(iterate_until([&] {
            auto names = registered_names();
            if (std::find(names.begin(), names.end(), unique) == names.end())
                return false;
            for (const auto& entry : registered_items())
                if (entry.name == unique)
                    item = entry;
            return !item.name.empty() && !menu_path().empty();
        })) << "the watcher lists no item of "
            << unique;
    }

    std::string menu_path() {
        auto value = property(item.name, item.path, "org.kde.StatusNotifierItem", "Menu");
        return value ? g_variant_get_string(value.get(), nullptr) : "";
    }
    std::vector<PanelLine> layout() { return read_layout(item, menu_path()); }
    PanelLine line(const std::string& label) {
        for (const auto& line : layout())
            if (line.label == label)
                return line;
        throw std::runtime_error("no menu line " + label);
    }
    // A panel's click: the Event method with "clicked".
    void click(const std::string& label) {
        auto reply = call(item.name, menu_path(), "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", line(label).id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(reply.error.empty()) << reply.error;
        iterate_until([] { return false; }, 100ms); // the click is delivered from the main context
    }

    TempDir home;
    ScopedEnv env;
    std::unique_ptr<Tray> tray;
    ItemAddress item;
    std::vector<TrayAction> actions;
};

struct Expected {
    const char* type;
    const char* label;
    bool enabled;
    std::int32_t toggle_state; // -1: not a check item
};

void expect_layout(const std::vector<PanelLine>& lines, const std::vector<Expected>& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(lines[i].type, expected[i].type);
        EXPECT_EQ(lines[i].label, expected[i].label);
        EXPECT_EQ(lines[i].enabled, expected[i].enabled);
        EXPECT_TRUE(lines[i].visible);
        EXPECT_FALSE(lines[i].shortcut);
        EXPECT_EQ(lines[i].toggle_state, expected[i].toggle_state);
        EXPECT_EQ(lines[i].toggle_type, expected[i].toggle_state < 0 ? "" : "checkmark");
    }
}

TEST_F(TrayOnThePanel, RegistersWithTheIconTitleAndStatus) {
    show(true, AutostartItem::Unchecked);
    EXPECT_EQ(string_property(item.name, item.path, "Title"), "Tarnwick");
    EXPECT_EQ(string_property(item.name, item.path, "Status"), "Active");
    EXPECT_EQ(string_property(item.name, item.path, "Category"), "ApplicationStatus");
    auto folder = string_property(item.name, item.path, "IconThemePath");
    auto name = string_property(item.name, item.path, "IconName");
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(name.empty());

    // The panel finds the icon by name in the folder: the tray icon's pixels.
    auto file = std::filesystem::path(folder) / (name + ".png");
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_TRUE(shown) << file;
    auto expected = tray_icon_image();
    ASSERT_TRUE(expected);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 64);
    ASSERT_EQ(gdk_pixbuf_get_rowstride(shown), expected->stride);
    EXPECT_EQ(
        std::vector<std::uint8_t>(gdk_pixbuf_get_pixels(shown), gdk_pixbuf_get_pixels(shown) + 64 * 256),
        expected->rgba);
    g_object_unref(shown);

    // Dropping the tray takes the item off the bus and its icon file away.
    auto path = item.path;
    tray.reset();
    EXPECT_TRUE(
        iterate_until([&] { return !property(item.name, path, "org.kde.StatusNotifierItem", "Title"); }));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TrayOnThePanel, MenuMatchesTheTableInOrder) {
    show(true, AutostartItem::Unchecked);
    expect_layout(layout(), {{"standard", "Tarnwick 3.0.0", false, -1},
                             {"standard", "Open Tarnwick", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Start Tarnwick when you sign in", true, 0},
                             {"standard", "Minimize and close to the tray", true, 1},
                             {"separator", "", true, -1},
                             {"standard", "Check for updates\xE2\x80\xA6", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Quit Tarnwick", true, -1}});
}

TEST_F(TrayOnThePanel, FlatpakMenuHasNoAutostartItem) {
    show(false, AutostartItem::Absent);
    expect_layout(layout(), {{"standard", "Tarnwick 3.0.0", false, -1},
                             {"standard", "Open Tarnwick", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Minimize and close to the tray", true, 0},
                             {"separator", "", true, -1},
                             {"standard", "Check for updates\xE2\x80\xA6", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Quit Tarnwick", true, -1}});
    tray->set_autostart_checked(true); // no item: nothing happens
    EXPECT_EQ(layout().size(), 8u);
}

TEST_F(TrayOnThePanel, ClicksDeliverTheirActionsAndTheTitleNothing) {
    show(false, AutostartItem::Checked);
    struct Case {
        const char* label;
        std::optional<TrayAction> action;
    } cases[] = {
        {"Tarnwick 3.0.0", std::nullopt},
        {"Open Tarnwick", TrayAction::Open},
        {"Start Tarnwick when you sign in", TrayAction::ToggleAutostart},
        {"Minimize and close to the tray", TrayAction::ToggleMinimizeToTray},
        {"Check for updates\xE2\x80\xA6", TrayAction::CheckForUpdates},
        {"Quit Tarnwick", TrayAction::Quit},
    };
    for (const auto& c : cases) {
        actions.clear();
        click(c.label);
        if (c.action)
            iterate_until([&] { return !actions.empty(); });
        EXPECT_EQ(actions, c.action ? std::vector{*c.action} : std::vector<TrayAction>{}) << c.label;
    }
}

TEST_F(TrayOnThePanel, UpdateItemAndMarksChangeWithoutSendingActions) {
    show(false, AutostartItem::Unchecked);
    tray->set_update_item("Restart to update", false);
    tray->set_keep_checked(true);
    tray->set_autostart_checked(true);
    iterate_until(
        [&] { return line("Restart to update").toggle_state == -1 && !line("Restart to update").enabled; });
    EXPECT_FALSE(line("Restart to update").enabled);
    EXPECT_EQ(line("Minimize and close to the tray").toggle_state, 1);
    EXPECT_EQ(line("Start Tarnwick when you sign in").toggle_state, 1);
    tray->set_keep_checked(false);
    EXPECT_TRUE(iterate_until([&] { return line("Minimize and close to the tray").toggle_state == 0; }));
    EXPECT_TRUE(actions.empty());
}

// The handler of the program: the toggles through handle_tray_toggle, on the tray itself.
class TrayToggles : public TrayOnThePanel {
  protected:
    void show_with_toggles(AutostartItem autostart) {
        show(settings.minimize_to_tray, autostart, [this](TrayAction action) {
            actions.push_back(action);
            handle_tray_toggle(action, settings, tray.get());
        });
    }
    std::optional<bool> saved_keep() const {
        std::ifstream in(home.path() / "tarnwick" / "settings.json");
        if (!in)
            return std::nullopt;
        return nlohmann::json::parse(in).at("minimize_to_tray").get<bool>();
    }
    core::Settings settings;
};

TEST_F(TrayToggles, KeepClickedTwiceEndsWhereItStartedAndSavesTwice) {
    settings.minimize_to_tray = true;
    show_with_toggles(AutostartItem::Unchecked);
    const std::string keep = "Minimize and close to the tray";
    click(keep);
    ASSERT_TRUE(iterate_until([&] { return actions.size() == 1; }));
    EXPECT_FALSE(settings.minimize_to_tray);
    EXPECT_EQ(saved_keep(), false);
    EXPECT_TRUE(iterate_until([&] { return line(keep).toggle_state == 0; }));
    click(keep);
    ASSERT_TRUE(iterate_until([&] { return actions.size() == 2; }));
    EXPECT_TRUE(settings.minimize_to_tray);
    EXPECT_EQ(saved_keep(), true);
    EXPECT_TRUE(iterate_until([&] { return line(keep).toggle_state == 1; }));
}

TEST_F(TrayToggles, AutostartMarkFollowsTheEntryAlsoWhenTheChangeFails) {
    show_with_toggles(AutostartItem::Unchecked);
    const std::string autostart = "Start Tarnwick when you sign in";
    click(autostart);
    ASSERT_TRUE(iterate_until([&] { return actions.size() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(core::autostart_file()));
    EXPECT_TRUE(iterate_until([&] { return line(autostart).toggle_state == 1; }));
    click(autostart);
    ASSERT_TRUE(iterate_until([&] { return actions.size() == 2; }));
    EXPECT_FALSE(std::filesystem::exists(core::autostart_file()));
    EXPECT_TRUE(iterate_until([&] { return line(autostart).toggle_state == 0; }));

    // An autostart folder that cannot be made (a file in its place): the click flips the mark,
    // the handler puts it back.
    std::filesystem::remove_all(home.path() / "autostart");
    std::ofstream(home.path() / "autostart") << "not a folder";
    click(autostart);
    ASSERT_TRUE(iterate_until([&] { return actions.size() == 3; }));
    EXPECT_FALSE(std::filesystem::is_directory(home.path() / "autostart"));
    iterate_until([] { return false; }, 200ms);
    EXPECT_EQ(line(autostart).toggle_state, 0);
}

TEST(TrayWithoutLibrary, GivesTheLoadersText) {
    auto tray =
        Tray::create({"3.0.0", true, AutostartItem::Unchecked, {"libtarnwick-no-such-indicator.so.1"}}, {});
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().message.find("libtarnwick-no-such-indicator.so.1"), std::string::npos)
        << tray.error().message;
    EXPECT_NE(tray.error().message.find("cannot open shared object file"), std::string::npos);

    // The test build's hook points the program's tray at the same missing name.
    ScopedEnv env;
    env.set("TARNWICK_TEST_TRAY_LIBRARY", "libtarnwick-no-such-indicator.so.1");
    auto built = build_tray("3.0.0", true, AutostartItem::Unchecked, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, tray.error().message);
}

TEST(TrayWithoutLibrary, TriesTheNextLibraryAndNamesEveryFailure) {
    auto tray = Tray::create(
        {"3.0.0", true, AutostartItem::Absent, {"libtarnwick-none-1.so", "libtarnwick-none-2.so"}}, {});
    ASSERT_FALSE(tray);
    auto first = tray.error().message.find("libtarnwick-none-1.so");
    auto second = tray.error().message.find("libtarnwick-none-2.so");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // A library without the functions counts as a failure too, and the next one is taken.
    auto fallback = Tray::create(
        {"3.0.0", true, AutostartItem::Absent, {"libz.so.1", "libayatana-appindicator3.so.1"}}, {});
    EXPECT_TRUE(fallback) << fallback.error().message;
}

} // namespace
} // namespace tarnwick::shell
