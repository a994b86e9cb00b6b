// The program's tray from a panel: the real program on a private session bus with a real
// status-notifier watcher, its item read and clicked over D-Bus.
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

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";

class TrayE2e : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    void start_with_tray(const std::vector<std::string>& args = {}) {
        auto started = test::start_with_tray(home, panel, args);
        program = std::move(started.program);
        item = started.item;
    }
    nlohmann::json saved_settings() const {
        return nlohmann::json::parse(read_file(home.config_dir() / "settings.json"));
    }
    std::string log() const { return read_file(home.cache_dir() / "tarnwick.log"); }

    FakeServer server;
    ProgramHome home{server.origin()};
    test::PrivateBus bus{home.root()};
    test::StatusNotifierWatcher watcher;
    test::Panel panel{bus.address()};
    std::unique_ptr<Program> program;
    test::Panel::Item item;
};

// Asks the window manager to maximise a window of another process.
static void maximize(const std::string& id) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, std::stoul(id));
    gdk_window_maximize(window);
    gdk_display_flush(display);
    g_object_unref(window);
}

static bool is_maximized(const std::string& id) {
    return command_output("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") !=
           std::string::npos;
}

TEST_F(TrayE2e, QuitWhileMaximizedSavesMaximizedAndExitsZero) {
    start_with_tray();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    maximize(*window);
    ASSERT_TRUE(eventually([&] { return is_maximized(*window); }, 10s));
    ASSERT_EQ(panel.click(item, "Quit Tarnwick"), "");
    EXPECT_EQ(program->wait_exit(10s), 0);
    EXPECT_EQ(saved_settings()["maximized"], true);
    EXPECT_FALSE(std::filesystem::exists(home.reports_dir() / "running"));
}

TEST_F(TrayE2e, CloseHidesIntoTheTrayAndOpenShowsAgain) {
    start_with_tray();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    x11::close_window(*window);
    EXPECT_TRUE(eventually([] { return !x11::is_visible(PAGE_TITLE); }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json")); // saved on the close

    ASSERT_EQ(panel.click(item, "Open Tarnwick"), "");
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 10s));
}

TEST_F(TrayE2e, KeepSwitchedOffMakesCloseQuit) {
    start_with_tray();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    ASSERT_EQ(panel.click(item, "Minimize and close to the tray"), "");
    ASSERT_TRUE(eventually(
        [&] {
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
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(x11::is_visible(PAGE_TITLE));
    ASSERT_EQ(panel.click(item, "Open Tarnwick"), "");
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE, 10s));
}

TEST_F(TrayE2e, WithoutTheLibraryAHiddenStartShowsItsWindowAndCloseQuits) {
    program =
        std::make_unique<Program>(home, std::vector<std::string>{"--hidden"},
                                  std::map<std::string, std::string>{
                                      {"TARNWICK_TEST_TRAY_LIBRARY", "libtarnwick-no-such-indicator.so.1"}});
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] {
        return log().find(
                   "no tray icon: libtarnwick-no-such-indicator.so.1: cannot open shared object file") !=
               std::string::npos;
    }));
    EXPECT_TRUE(panel.items().empty());
    x11::close_window(*window);
    EXPECT_EQ(program->wait_exit(10s), 0);
}
