// The main window's state rules on a real display with a window manager: the saved geometry,
// the hide on close with a tray, and the show request.
#include "shell/main_window/geometry.h"
#include "shell/main_window/main_window.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::shell;
using namespace std::chrono_literals;

// Empty user-event type for the event loop; none of these tests posts events of its own, they only
// pump the loop.
struct Nothing {};

class MainWindowState : public ::testing::Test {
  protected:
    // The config dir points into the test home, so the settings.json that handle_close_request
    // writes lands where the tests check for it. The window is built from saved geometry 50,60 at
    // 1000x700, not maximised.
    void SetUp() override {
        ::setenv("TARNWICK_CONFIG_DIR", home.config_dir().c_str(), 1);
        auto created = window::EventLoop<Nothing>::create();
        ASSERT_TRUE(created) << created.error().message;
        loop = std::move(*created);
        core::Settings saved;
        saved.window = core::WindowGeometry{50, 60, 1000, 700};
        auto made = window::Window::create(*loop, main_window_attributes(saved, false, std::nullopt));
        ASSERT_TRUE(made) << made.error().message;
        window = std::move(*made);
        // Waits until the window is mapped at the saved width. The spin with a predicate that is
        // never true then pumps the loop for 300 ms, so events still queued after mapping are
        // handled before a test reads the geometry.
        ASSERT_TRUE(spin_until([&] { return window->is_visible() && window->inner_size().width == 1000; }));
        spin_until([] { return false; }, 300ms);
    }

    // Iterates the default GLib context without blocking and sleeps 5 ms only when nothing was
    // dispatched. It returns the predicate's last value, so a condition met right at the deadline
    // still counts.
    template <typename Predicate> bool spin_until(Predicate done, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(5ms);
        return done();
    }

    // Only this home's config directory is used; nothing is fetched from the origin.
    tarnwick::testing::ProgramHome home{"http://127.0.0.1:1"};
    std::unique_ptr<window::EventLoop<Nothing>> loop;
    std::unique_ptr<window::Window> window;
};

TEST_F(MainWindowState, SavesTheNormalGeometryAndKeepsItWhileMaximised) {
    core::Settings settings;
    save_window_geometry(*window, settings);
    ASSERT_TRUE(settings.window);
    EXPECT_EQ(settings.window->width, 1000);
    EXPECT_EQ(settings.window->height, 700);
    EXPECT_EQ(settings.window->x, 50);
    EXPECT_EQ(settings.window->y, 60);
    EXPECT_FALSE(settings.maximized);
    auto normal = *settings.window;

    // Saving while maximised sets only the flag and keeps the normal geometry recorded before, so
    // a restore gets 1000x700 back.
    window->set_maximized(true);
    ASSERT_TRUE(spin_until([&] { return window->is_maximized(); }));
    spin_until([] { return false; }, 300ms);
    save_window_geometry(*window, settings);
    EXPECT_TRUE(settings.maximized);
    EXPECT_EQ(settings.window, normal);

    window->set_maximized(false);
    ASSERT_TRUE(spin_until([&] { return !window->is_maximized(); }));
    window->set_minimized(true);
    ASSERT_TRUE(spin_until([&] { return window->is_minimized(); }));
    // A minimised window saves nothing: the preset maximised flag stays true and no geometry is
    // written.
    core::Settings untouched;
    untouched.maximized = true;
    save_window_geometry(*window, untouched);
    EXPECT_TRUE(untouched.maximized);
    EXPECT_FALSE(untouched.window);
}

// With a tray, closing hides the window and returns false, so the program keeps running. Without
// one it returns true. Both paths write settings.json, which is why the file is removed before the
// second call.
TEST_F(MainWindowState, CloseHidesWithATrayAndQuitsWithout) {
    core::Settings settings;
    EXPECT_FALSE(handle_close_request(*window, settings, true));
    EXPECT_FALSE(window->is_visible());
    EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json"));

    window->set_minimized(true);
    show_main_window(*window);
    EXPECT_TRUE(window->is_visible());
    EXPECT_TRUE(spin_until([&] { return !window->is_minimized(); }));

    std::filesystem::remove(home.config_dir() / "settings.json");
    EXPECT_TRUE(handle_close_request(*window, settings, false));
    EXPECT_TRUE(window->is_visible());
    EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json"));
}
