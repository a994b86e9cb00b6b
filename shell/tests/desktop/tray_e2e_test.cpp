// The program's tray from a panel: the real program on a private session bus with a real
// status-notifier watcher and a host registered with it, its item read and clicked over D-Bus;
// and the program on desktops where nothing shows the icon, or where the panel comes and goes.
#include "program_tray.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

// Last: Xlib's macros (None, Status) would break the headers above.
#include <gdk/gdkx.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
namespace test = tarnwick::test;

// The window title through which the X11 helpers find the program's window.
static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";

class TrayE2e : public ::testing::Test {
  protected:
    // Runs once per suite, so the GDK calls in maximize have a display.
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void TearDown() override {
        // Prints the program's log only on failure, to explain it.
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    void start_with_tray(const std::vector<std::string>& args = {}) {
        // Starts the program with the panel and keeps the item the panel found for it, which every
        // later panel.click and panel.line call names.
        auto started = test::start_with_tray(home, panel, args);
        program = std::move(started.program);
        item = started.item;
    }
    nlohmann::json saved_settings() const {
        return nlohmann::json::parse(read_file(home.config_dir() / "settings.json"));
    }
    // The program's own log under the home's cache folder, searched by the tests for the tray
    // lines.
    std::string log() const { return read_file(home.cache_dir() / "tarnwick.log"); }

    // Members are built in this order and destroyed in reverse. The home needs the server's
    // origin, the bus needs the home's root, and the host and panel need the bus address. The
    // program, declared after them, is destroyed before the panel and the bus go.
    FakeServer server;
    ProgramHome home{server.origin()};
    test::PrivateBus bus{home.root()};
    test::StatusNotifierWatcher watcher;
    test::StatusNotifierHost host{bus.address()};
    test::Panel panel{bus.address()};
    std::unique_ptr<Program> program;
    test::Panel::Item item;
};

static size_t count(const std::string& text, const std::string& part) {
    // Counts non-overlapping matches, resuming past each one; "aaaa" holds "aa" twice.
    size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// The window is hidden into the tray by a close, the program running on.
static void close_into_the_tray(Program& program) {
    // The window must exist first, so that a close is not sent before it is mapped.
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    x11::close_window(*window);
    // Hidden but still running is what tells a hide into the tray apart from a quit.
    ASSERT_TRUE(eventually([] { return !x11::is_visible(PAGE_TITLE); }, 10s));
    ASSERT_TRUE(program.running());
}

// Asks the window manager to maximise a window of another process.
static void maximize(const std::string& id) {
    GdkDisplay* display = gdk_display_get_default();
    // id is the X window id as decimal text. The foreign window is only a local wrapper, released
    // below without touching the real window.
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, std::stoul(id));
    gdk_window_maximize(window);
    // Flushes so the request reaches the X server before the caller starts polling.
    gdk_display_flush(display);
    g_object_unref(window);
}

static bool is_maximized(const std::string& id) {
    // Asks xprop for the window's state and takes the vertical-maximised atom as meaning
    // maximised.
    return command_output("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") !=
           std::string::npos;
}

TEST_F(TrayE2e, QuitWhileMaximizedSavesMaximizedAndExitsZero) {
    start_with_tray();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    maximize(*window);
    ASSERT_TRUE(eventually([&] { return is_maximized(*window); }, 10s));
    // An empty reply means the menu click went through.
    ASSERT_EQ(panel.click(item, "Quit Tarnwick"), "");
    EXPECT_EQ(program->wait_exit(10s), 0);
    EXPECT_EQ(saved_settings()["maximized"], true);
    // A clean exit leaves no running marker in the reports folder.
    EXPECT_FALSE(std::filesystem::exists(home.reports_dir() / "running"));
}

TEST_F(TrayE2e, CloseHidesIntoTheTrayAndOpenShowsAgain) {
    start_with_tray();
    close_into_the_tray(*program);
    // A second of grace, in which a close that quit would have ended the program.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json")); // saved on the close
    // With a panel present the program never logs the no-tray line.
    EXPECT_EQ(log().find("no tray icon"), std::string::npos);

    ASSERT_EQ(panel.click(item, "Open Tarnwick"), "");
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 10s));
}

TEST_F(TrayE2e, KeepSwitchedOffMakesCloseQuit) {
    start_with_tray();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    // Switches the setting off through its check item in the tray menu.
    ASSERT_EQ(panel.click(item, "Minimize and close to the tray"), "");
    ASSERT_TRUE(eventually(
        [&] {
            // The settings file may not exist before the first save, so its existence is checked
            // before it is parsed.
            return std::filesystem::exists(home.config_dir() / "settings.json") &&
                   saved_settings()["minimize_to_tray"] == false;
        },
        10s));
    EXPECT_TRUE(
        eventually([&] { return panel.line(item, "Minimize and close to the tray").toggle_state == 0; }));
    x11::close_window(*window);
    EXPECT_EQ(program->wait_exit(10s), 0);
}

TEST_F(TrayE2e, HiddenStartStaysInTheTrayUntilOpen) {
    start_with_tray({"--hidden"});
    // Two seconds in which a window shown by mistake would have appeared.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(x11::is_visible(PAGE_TITLE));
    ASSERT_EQ(panel.click(item, "Open Tarnwick"), "");
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 10s));
}

TEST_F(TrayE2e, WithoutTheLibraryAHiddenStartShowsItsWindowAndCloseQuits) {
    // Points the program at a library that does not exist, so no tray can start. The window is
    // expected despite --hidden, and a close then ends the program.
    program =
        std::make_unique<Program>(home, std::vector<std::string>{"--hidden"},
                                  std::map<std::string, std::string>{
                                      {"TARNWICK_TEST_TRAY_LIBRARY", "libtarnwick-no-such-indicator.so.1"}});
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] {
        // The log carries the loader's own error text after the library name.
        return log().find(
                   "no tray icon: libtarnwick-no-such-indicator.so.1: cannot open shared object file") !=
               std::string::npos;
    }));
    // No item reached the panel.
    EXPECT_TRUE(panel.items().empty());
    x11::close_window(*window);
    EXPECT_EQ(program->wait_exit(10s), 0);
}

// The panel going away while the window is hidden in the tray brings the window back: the
// watcher ending at once (a crash), or its only host leaving.
TEST(TrayPanelGone, WhileHiddenShowsTheWindowAndCloseThenQuits) {
    // Each pass builds its own server, home, bus and panel, so the two ways of losing the panel
    // share no state.
    for (bool watcher_killed : {true, false}) {
        SCOPED_TRACE(watcher_killed ? "watcher killed" : "host gone");
        FakeServer server;
        ProgramHome home{server.origin()};
        test::PrivateBus bus{home.root()};
        test::StatusNotifierWatcher watcher;
        // Held in an optional so the host can be dropped mid-test by reset.
        std::optional<test::StatusNotifierHost> host(std::in_place, bus.address());
        test::Panel panel{bus.address()};
        auto started = test::start_with_tray(home, panel);
        Program& program = *started.program;
        auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
        // The icon must be up before the close, so that the close hides into the tray.
        ASSERT_TRUE(eventually([&] { return log().find("tray icon shown") != std::string::npos; }, 5s));
        close_into_the_tray(program);

        // Times how long the window takes to come back after the panel goes.
        auto gone = std::chrono::steady_clock::now();
        if (watcher_killed)
            watcher.kill();
        else
            host.reset();
        // The wait allows 2 s, and the check below allows 2.5 s for the whole return, the wait's
        // own overhead included.
        EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 2s)) << program.log();
        EXPECT_LT(std::chrono::steady_clock::now() - gone, 2500ms);
        auto window = x11::wait_for_window(PAGE_TITLE);
        ASSERT_TRUE(window);
        x11::close_window(*window);
        EXPECT_EQ(program.wait_exit(10s), 0);
        // Exactly one such line, whichever way the panel went.
        EXPECT_EQ(count(log(), "no tray icon: no status-notifier host on this desktop"), 1u) << log();
    }
}

// One start each, with no retry: the item is listed within 3 s every time.
TEST_F(TrayE2e, TwentyStartsRegisterAtTheFirstTry) {
    for (int start = 0; start < 20; ++start) {
        SCOPED_TRACE(start);
        // The tray library variable is set empty here. Each start is a new process registering
        // afresh on the same bus and panel.
        Program program(home, {}, {{"TARNWICK_TEST_TRAY_LIBRARY", ""}});
        auto started = std::chrono::steady_clock::now();
        // Looks the item up by the program's pid, since every start is a different process.
        auto found = panel.wait_for_item_of(program.pid(), 3s);
        EXPECT_TRUE(found) << program.log();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        // SIGKILL, so the next start does not depend on a clean shutdown; waiting reaps the
        // process first.
        program.kill(SIGKILL);
        program.wait_exit(5s);
    }
}

// Desktops where nothing shows the icon: no watcher, or a watcher that no host registered with.
class TrayWithoutPanel : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }
    std::string log() const { return read_file(home.cache_dir() / "tarnwick.log"); }

    FakeServer server;
    ProgramHome home{server.origin()};
    test::PrivateBus bus{home.root()};
    // Emplaced only for the WatcherWithoutHost parameter.
    std::optional<test::StatusNotifierWatcher> watcher;
    std::unique_ptr<Program> program;
};

TEST_P(TrayWithoutPanel, HiddenStartShowsItsWindowOneInfoLineNoReportAndCloseQuits) {
    // true adds a watcher with no host registered; false leaves the bus with no watcher at all.
    if (GetParam())
        watcher.emplace();
    program =
        std::make_unique<Program>(home, std::vector<std::string>{"--hidden"},
                                  std::map<std::string, std::string>{{"TARNWICK_TEST_TRAY_LIBRARY", ""}});
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return log().find("no tray icon: ") != std::string::npos; }));

    // Minimising doesn't hide: the window stays mapped, only iconic.
    x11::minimize_window(*window);
    // Half a second after the minimise, in which a hide or a quit would have shown.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());
    x11::close_window(*window);
    EXPECT_EQ(program->wait_exit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(home.reports_dir() / "running"));
    auto text = log();
    EXPECT_EQ(count(text, "no tray icon: "), 1u) << text;
    // The desktop's state, not a fault: no error report, neither posted nor left to post.
    EXPECT_EQ(count(text, "INFO  tarnwick_native: no tray icon: no status-notifier host on this desktop"), 1u)
        << text;
    // No error report naming the tray reached the server's app-errors endpoint.
    EXPECT_EQ(server.count([](const RecordedRequest& r) {
        return r.path == "/api/v9/app-errors" && r.body.find("no tray icon") != std::string::npos;
    }),
              0u);
    // The error code lets a missing reports folder end the loop with no entries instead of
    // throwing.
    std::error_code error;
    for (const auto& report : std::filesystem::directory_iterator(home.reports_dir(), error))
        EXPECT_EQ(read_file(report.path()).find("no tray icon"), std::string::npos) << report.path();
}

// Names the two cases after the parameter: false is NoWatcher, true is WatcherWithoutHost.
INSTANTIATE_TEST_SUITE_P(, TrayWithoutPanel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WatcherWithoutHost" : "NoWatcher"; });

// A panel that starts 3 s after the program: the item registers with it, and the tray counts
// from then on.
TEST(TrayLatePanel, WatcherStartedLaterTakesTheItem) {
    FakeServer server;
    ProgramHome home{server.origin()};
    test::PrivateBus bus{home.root()};
    test::Panel panel{bus.address()};
    // The program starts with a panel client on the bus but no watcher or host yet.
    Program program(home, {}, {{"TARNWICK_TEST_TRAY_LIBRARY", ""}});
    ASSERT_TRUE(x11::wait_for_window(PAGE_TITLE));
    // Three seconds with no watcher before one appears.
    std::this_thread::sleep_for(3s);
    test::StatusNotifierWatcher watcher;
    test::StatusNotifierHost host{bus.address()};
    // Found by pid within 5 s once the watcher and host are up.
    auto item = panel.wait_for_item_of(program.pid(), 5s);
    ASSERT_TRUE(item) << program.log();
    ASSERT_TRUE(eventually(
        [&] {
            // "tray icon shown" marks that the program counts the tray as present, so the close
            // below hides instead of quitting.
            return read_file(home.cache_dir() / "tarnwick.log").find("tray icon shown") != std::string::npos;
        },
        5s));
    close_into_the_tray(program);
    ASSERT_EQ(panel.click(*item, "Open Tarnwick"), "");
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 10s));
}

// A watcher that has taken its name but not yet exported its object, as the real one is for a
// moment as it starts: the library's registration meets UnknownObject and the library never
// tries again. Once exported, it takes items and lists them, with a host registered.
class WatcherSlowToExport {
  public:
    // Opens a bus connection of its own and takes the watcher's well-known name, leaving the
    // object unexported until export_object.
    explicit WatcherSlowToExport(const std::string& bus_address)
        : m_connection(test::connect_to_bus(bus_address, "watcher connection")) {
        // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE, so the request does not wait in line for the
        // name. A call that fails returns null, which throws.
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", test::StatusNotifierWatcher::NAME, 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            throw std::runtime_error("the watcher's name");
        g_variant_unref(reply);
    }
    ~WatcherSlowToExport() {
        // Unregisters the object before the connection is closed, then closes and releases the
        // connection.
        if (m_object)
            g_dbus_connection_unregister_object(m_connection, m_object);
        if (m_info)
            g_dbus_node_info_unref(m_info);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    void export_object() {
        // Declares only the part of the watcher interface the item side uses: one registration
        // method, two read-only properties and the registered signal.
        m_info = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
            </interface></node>)",
                                              nullptr);
        // Static, because the vtable must outlive the registration. Method calls go to on_call and
        // property reads to on_get, and there is no setter.
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        // Places the object at the watcher's path with this instance as user data, which the
        // handlers cast back.
        m_object = g_dbus_connection_register_object(m_connection, test::StatusNotifierWatcher::PATH,
                                                     m_info->interfaces[0], &vtable, this, nullptr, nullptr);
    }
    const std::vector<std::string>& items() const { return m_items; }

  private:
    static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*,
                        const char*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        // The one declared method takes a single string, borrowed with &s for as long as
        // parameters lives.
        const char* path = nullptr;
        g_variant_get(parameters, "(&s)", &path);
        // The item is the sender's unique bus name followed by the path: ":1.7" and "/item" give
        // ":1.7/item".
        std::string item = std::string(sender) + path;
        static_cast<WatcherSlowToExport*>(data)->m_items.push_back(item);
        // Replies with no values, then announces the item. A null destination makes the signal a
        // broadcast.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, test::StatusNotifierWatcher::PATH,
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", item.c_str()), nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                            GError**, gpointer data) {
        // Always reports a registered host; any other property name returns the registered items.
        if (std::string_view(name) == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& item : static_cast<WatcherSlowToExport*>(data)->m_items)
            g_variant_builder_add(&items, "s", item.c_str());
        return g_variant_builder_end(&items);
    }

    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    // Registration id from export_object; 0 until the object is exported.
    guint m_object = 0;
    // Items in registration order; a repeated registration is appended again.
    std::vector<std::string> m_items;
};

TEST(TrayLatePanel, WatcherSlowToExportItsObjectGetsTheItemRegisteredAgain) {
    FakeServer server;
    ProgramHome home{server.origin()};
    test::PrivateBus bus{home.root()};
    // The watcher takes its name before the program starts, so the program finds a watcher on the
    // bus but cannot reach its object.
    WatcherSlowToExport watcher{bus.address()};
    Program program(home, {}, {{"TARNWICK_TEST_TRAY_LIBRARY", ""}});
    ASSERT_TRUE(x11::wait_for_window(PAGE_TITLE));
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
    // The failed first registration is logged as no tray icon.
    ASSERT_TRUE(eventually([&] { return log().find("no tray icon: ") != std::string::npos; }, 10s));
    watcher.export_object();
    // The watcher's handlers run in this process, so they get time to answer only while this loop
    // is iterated. The program must then register again for the item to appear.
    EXPECT_TRUE(test::iterate_until([&] { return !watcher.items().empty(); }, 10s)) << program.log();
    EXPECT_TRUE(test::iterate_until([&] { return log().find("tray icon shown") != std::string::npos; }, 5s));
}
