// The page bridge, notifications, the reachability probe and the offline page in the whole
// program, against the loopback stand-in for the web app's server.
#include "session_services.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using tarnwick::testing::x11::geometry;

// Titles the tests wait for: the test page's, and the offline page's, which is the same as the
// bare window's title.
static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
static constexpr const char* OFFLINE_TITLE = "Tarnwick";

// Each test runs the whole program against its own FakeServer and ProgramHome, and a failing test
// prints the log of every program it started.
class Bridge : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (auto& program : m_programs)
                std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    // The ping count is taken before the program starts, so wait_for_offline_page waits for a
    // probe from this program and not from an earlier one in the same test.
    Program& start(std::map<std::string, std::string> env = {}) {
        m_pings_at_start = ping_count();
        m_programs.push_back(std::make_unique<Program>(home, std::vector<std::string>{}, std::move(env)));
        return *m_programs.back();
    }

    void write_settings(const nlohmann::json& settings) {
        std::filesystem::create_directories(home.config_dir());
        write_file(home.config_dir() / "settings.json", settings.dump(2));
    }

    // Empty when no settings file exists. parse is called without exceptions, so a file that fails
    // to parse comes back as a discarded value, not an empty optional.
    std::optional<nlohmann::json> settings_file() const {
        auto path = home.config_dir() / "settings.json";
        if (!std::filesystem::exists(path))
            return std::nullopt;
        return nlohmann::json::parse(read_file(path), nullptr, false);
    }

    size_t ping_count() const {
        return server.count([](const RecordedRequest& r) { return r.path == "/api/ping"; });
    }

    // The window once the probe has failed and the offline page (titled like the bare window)
    // has had time to replace the test page.
    std::optional<std::string> wait_for_offline_page() {
        // Allows 20 s for the first probe, then 1.5 s for the page swap. If the test page is still
        // visible after that, the probe did not lead to the offline page and the result is empty.
        if (!eventually([&] { return ping_count() > m_pings_at_start; }, 20s))
            return std::nullopt;
        std::this_thread::sleep_for(1500ms);
        if (x11::is_visible(PAGE_TITLE))
            return std::nullopt;
        return x11::wait_for_window(OFFLINE_TITLE);
    }

    // Counts only GET requests for /app, so a reload after a successful "try again" shows up as a
    // rise in this count.
    size_t app_loads() const {
        return server.count([](const RecordedRequest& r) { return r.method == "GET" && r.path == "/app"; });
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::vector<std::unique_ptr<Program>> m_programs;
    size_t m_pings_at_start = 0;
};

TEST_F(Bridge, ZoomKeysChangeAndSaveTheZoom) {
    start();
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    // Waits for the page's "loaded" report so the key presses reach a page that has finished
    // loading.
    ASSERT_TRUE(server.wait_for_report("loaded"));
    // The change is seen only in the saved settings file. Two zoom-in presses are expected to save
    // 1.2, and ctrl+0 is expected to save 1.0 again.
    x11::keys(*window, "ctrl+equal ctrl+equal");
    EXPECT_TRUE(eventually(
        [&] {
            auto settings = settings_file();
            return settings && settings->value("zoom", 0.0) == 1.2;
        },
        10s));
    x11::keys(*window, "ctrl+0");
    EXPECT_TRUE(eventually(
        [&] {
            auto settings = settings_file();
            return settings && settings->value("zoom", 0.0) == 1.0;
        },
        10s));
}

TEST_F(Bridge, UnreachableServerShowsTheOfflinePageUntilATryAgainSucceeds) {
    // Runs once with 204 and once with 301 as the ping answer after recovery, and both must count
    // as reachable.
    for (int status : {204, 301}) {
        SCOPED_TRACE(status);
        // Each pass starts with the ping answered by 404, so the probe fails and the offline page
        // appears.
        server.set_ping_status(404);
        // The system's own title bar: the page has no window buttons, "Try again now" comes first.
        write_settings({{"native_title_bar", true}});
        auto& program = start();
        auto window = wait_for_offline_page();
        ASSERT_TRUE(window);

        server.set_ping_status(status);
        size_t pings = ping_count();
        size_t loads = app_loads();
        // Into the page, so that its first button takes the Tab. A loaded machine can deliver the
        // keys before the page takes focus, so a press that changed nothing is made again.
        bool pinged = false;
        for (int attempt = 0; attempt < 3 && !pinged; ++attempt) {
            x11::click(*window, 20, 200);
            x11::keys(*window, "Tab Return");
            pinged = eventually([&] { return ping_count() > pings; }, 4s);
        }
        EXPECT_TRUE(pinged);
        EXPECT_TRUE(eventually([&] { return x11::is_visible(PAGE_TITLE); }, 10s));
        // Recovery must also fetch /app again, not only change the window title.
        EXPECT_GT(app_loads(), loads);

        // Each pass ends its program, so the next pass starts a fresh one against the same home
        // and settings.
        program.kill(SIGTERM);
        program.wait_exit(10s);
    }
}

TEST_F(Bridge, OverlayOfflinePageMovesMaximisesAndClosesTheWindowWithoutSaving) {
    server.set_ping_status(404);
    auto& program = start();
    auto shown = wait_for_offline_page();
    ASSERT_TRUE(shown);
    auto window = *shown;
    // The page must have saved nothing before the window is touched; the last check of the test
    // relies on this.
    ASSERT_FALSE(settings_file());

    // Dragging the empty bar moves the window.
    auto before = x11::geometry(window);
    // Counts as moved only once the window has gone at least 40 px in x and 24 px in y from where
    // it started.
    auto moved = [&] {
        auto after = x11::geometry(window);
        return after.x - before.x >= 40 && after.y - before.y >= 24;
    };
    EXPECT_TRUE(x11::drag_until(window, 200, 12, 20, 12, moved))
        << "moved from " << before.x << "," << before.y << " to " << x11::geometry(window).x << ","
        << x11::geometry(window).y;

    // The three buttons at the right end of the bar: minimise, maximise, close.
    auto size = x11::geometry(window);
    // The buttons are 46 px wide at the bar's right end, so width - 46 - 23 is the middle of
    // maximise, width - 2*46 - 23 is the middle of minimise, and width - 23 is the middle of
    // close. For example, a 1280 px window puts the middle of maximise at 1211.
    x11::click(window, size.width - 46 - 23, 16);
    // Maximised is judged by width alone, at 1900 px or more.
    EXPECT_TRUE(eventually([&] { return x11::geometry(window).width >= 1900; }, 10s))
        << x11::geometry(window).width;
    x11::click(window, x11::geometry(window).width - 2 * 46 - 23, 16);
    EXPECT_TRUE(eventually([&] { return !x11::is_visible(OFFLINE_TITLE); }, 10s));

    // Maps and activates the minimised window again, so that its close button can be clicked.
    command_output("xdotool windowmap --sync " + window + " windowactivate --sync " + window);
    ASSERT_TRUE(eventually([&] { return x11::is_visible(OFFLINE_TITLE); }, 10s));
    x11::click(window, x11::geometry(window).width - 23, 16);
    // Closing the offline page exits with status 0 and leaves no settings file behind.
    EXPECT_EQ(program.wait_exit(10s), 0);
    EXPECT_FALSE(settings_file()) << "the offline page's close saves nothing";
}

// A page whose notification reports its click back to the server.
static constexpr const char* NOTIFY_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Notify Page</title></head><body>
<script>
  const report = (event, data) =>
    fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event}, data))});
  const show = (name) => {
    const n = new Notification(name + "t".repeat(300), {body: "b".repeat(2000)});
    n.onclick = () => report("clicked", {name, id: n.id});
    report("notified", {name, id: n.id});
  };
  window.addEventListener("load", () => show(new URLSearchParams(location.search).get("name") || "first"));
</script></body></html>)";

// A private message bus and a dunst daemon in a temporary directory let the test read the
// program's notifications and act on them.
TEST_F(Bridge, ANotificationClickReachesThePageAndBringsTheWindowForward) {
    auto dir = tarnwick::test::make_temp_dir();
    tarnwick::test::PrivateBus bus(dir);
    tarnwick::test::Dunst dunst(dir);
    server.set_file("/app", NOTIFY_PAGE);

    start();
    auto window = x11::wait_for_window("Notify Page");
    ASSERT_TRUE(window);
    auto notified = server.wait_for_report("notified");
    ASSERT_TRUE(notified);
    ASSERT_TRUE(tarnwick::test::wait_until([&] { return dunst.displayed() == 1; }));
    ASSERT_TRUE(tarnwick::test::wait_until([&] { return !dunst.shown().empty(); }));
    // The page sends "first" plus 300 t's and a 2000-character body. The shown title is cut to 200
    // characters (5 + 195 t's) and the body to 1000.
    EXPECT_EQ(dunst.shown(), "app=Tarnwick\nsummary=first" + std::string(195, 't') +
                                 "\nbody=" + std::string(1000, 'b') + "\n");

    // Minimised first, so the visibility check at the end shows that the click brought the window
    // back.
    x11::minimize_window(*window);
    ASSERT_TRUE(eventually([] { return !x11::is_visible("Notify Page"); }, 5s));
    dunst.invoke_default_action();
    auto clicked = server.wait_for_report("clicked", 10s);
    ASSERT_TRUE(clicked);
    // The click report carries the same notification id the page reported when it showed it.
    EXPECT_EQ((*clicked)["id"], (*notified)["id"]);
    EXPECT_TRUE(eventually([] { return x11::is_visible("Notify Page"); }, 10s));

    std::filesystem::remove_all(dir);
}

TEST_F(Bridge, ADismissedNotificationTellsThePageNothing) {
    auto dir = tarnwick::test::make_temp_dir();
    tarnwick::test::PrivateBus bus(dir);
    tarnwick::test::Dunst dunst(dir);
    server.set_file("/app", NOTIFY_PAGE);

    start();
    ASSERT_TRUE(server.wait_for_report("notified"));
    ASSERT_TRUE(tarnwick::test::wait_until([&] { return dunst.displayed() == 1; }));
    dunst.dismiss();
    ASSERT_TRUE(tarnwick::test::wait_until([&] { return dunst.displayed() == 0; }));
    // Waits 2 s for a click report that must not arrive.
    EXPECT_FALSE(server.wait_for_report("clicked", 2s));
    std::filesystem::remove_all(dir);
}
