// The in-page title bar in the whole program under openbox: the window without the system's frame
// is moved, resized, maximised and closed with a real pointer (xdotool) on the page's own bar.
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using tarnwick::testing::x11::geometry;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";

class Titlebar : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure() && m_program)
            std::fprintf(stderr, "--- program log\n%s\n", m_program->log().c_str());
    }

    std::string start() {
        m_program = std::make_unique<Program>(home, std::vector<std::string>{});
        auto window = x11::wait_for_window(PAGE_TITLE);
        EXPECT_TRUE(window);
        EXPECT_TRUE(server.wait_for_report("loaded"));
        return window.value_or("");
    }

    std::optional<nlohmann::json> settings_file() const {
        auto path = home.config_dir() / "settings.json";
        if (!std::filesystem::exists(path))
            return std::nullopt;
        return nlohmann::json::parse(read_file(path), nullptr, false);
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> m_program;
};

// Left, right, top and bottom, as the window manager frames the window.
static std::string frame_extents(const std::string& window) {
    return command_output("xprop -id " + window + " _NET_FRAME_EXTENTS | sed 's/.* = //'");
}

TEST_F(Titlebar, TheSystemFrameIsThereOnlyWithTheNativeTitleBar) {
    write_file(home.config_dir() / "settings.json", R"({"native_title_bar": true})");
    auto framed = start();
    ASSERT_FALSE(framed.empty());
    ASSERT_TRUE(eventually([&] { return !frame_extents(framed).empty(); }, 5s));
    EXPECT_NE(frame_extents(framed), "0, 0, 0, 0");
    m_program->kill(SIGTERM);
    m_program->wait_exit(10s);
}

TEST_F(Titlebar, TheOwnBarMovesResizesMaximisesAndClosesTheWindow) {
    auto window = start();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return !frame_extents(window).empty(); }, 5s));
    EXPECT_EQ(frame_extents(window), "0, 0, 0, 0") << "the default settings give no frame";

    // Dragging the own bar moves the window.
    auto before = geometry(window);
    EXPECT_TRUE(x11::drag_until(window, 200, 12, 20, 12,
                                [&] {
                                    auto now = geometry(window);
                                    return now.x - before.x >= 40 && now.y - before.y >= 24;
                                }))
        << "stayed at " << geometry(window).x << "," << geometry(window).y;

    // Pressing in the bottom-right corner band and dragging resizes it (smaller: the move may have
    // taken it to the screen's bottom edge).
    before = geometry(window);
    EXPECT_TRUE(x11::drag_until(window, before.width - 2, before.height - 2, -8, -6,
                                [&] {
                                    auto now = geometry(window);
                                    return before.width - now.width >= 40 && before.height - now.height >= 30;
                                }))
        << "stayed at " << geometry(window).width << "x" << geometry(window).height;
    auto resized = geometry(window);

    // A double click on the bar maximises, a second one restores.
    auto double_click = [&] {
        // Past the double-click time since the last click, so the engine counts from one again.
        std::this_thread::sleep_for(600ms);
        command_output("xdotool windowactivate --sync " + window + " mousemove --window " + window +
                       " 300 16 click --repeat 2 --delay 120 1");
    };
    double_click();
    EXPECT_TRUE(eventually([&] { return geometry(window).width >= 1900; }, 10s)) << geometry(window).width;
    double_click();
    EXPECT_TRUE(eventually([&] { return geometry(window).width == resized.width; }, 10s))
        << geometry(window).width << " after restoring, " << resized.width << " before";

    // The close button quits, with the settings written.
    ASSERT_FALSE(settings_file());
    x11::click(window, geometry(window).width - 23, 16);
    EXPECT_EQ(m_program->wait_exit(10s), 0);
    auto settings = settings_file();
    ASSERT_TRUE(settings && settings->is_object());
    // [x, y, width, height] of the restored window.
    EXPECT_EQ((*settings)["window"][2], resized.width) << settings->dump();
    EXPECT_EQ((*settings)["maximized"], false);
}
