// The whole program under a real desktop: window, single instance, web-view policies, close and
// crash markers, against the loopback stand-in for the web app's server.
#include "core/tests/other_user.h"
#include "core/tests/temp_dir.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

// Every wait for the program's window matches on this exact title, which the test page gives its
// window.
static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";

// One fake server and one home serve all starts of a test; m_programs owns each Program until the
// test ends, while m_started keeps plain pointers only to print their logs.
class Startup : public ::testing::Test {
  protected:
    void TearDown() override {
        // On any failure, prints the log of every program the test started, in the order they
        // started, so the output shows which start went wrong.
        if (HasFailure())
            for (auto* program : m_started)
                std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    // Returns a reference into m_programs; it stays valid as later starts grow the vector, because
    // each Program lives behind its own unique_ptr.
    Program& start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        m_programs.push_back(std::make_unique<Program>(home, std::move(args), std::move(env)));
        m_started.push_back(m_programs.back().get());
        return *m_programs.back();
    }

    // Starts the program and waits for its window with the test page's title.
    std::string start_with_window(std::vector<std::string> args = {}) {
        start(std::move(args));
        // A missing window records a failure here but does not stop the test; the caller gets an
        // empty string back.
        auto id = x11::wait_for_window(PAGE_TITLE);
        EXPECT_TRUE(id) << "no window titled " << PAGE_TITLE;
        return id.value_or("");
    }

    // Counts the GET requests the server recorded whose path equals `path` exactly, so a test can
    // assert that a link was never loaded.
    size_t loads_of(const std::string& path) const {
        return server.count([&](const RecordedRequest& r) { return r.method == "GET" && r.path == path; });
    }

    // server must be declared before home, since home is initialised from server.origin().
    FakeServer server;
    ProgramHome home{server.origin()};
    std::vector<std::unique_ptr<Program>> m_programs;
    std::vector<Program*> m_started;
};

TEST_F(Startup, WindowShowsThePageWithTheIpcFunctionOnly) {
    start_with_window();
    auto loaded = server.wait_for_report("loaded");
    ASSERT_TRUE(loaded);
    // The page's report carries its own href and the typeof of its globals, compared as strings.
    EXPECT_EQ((*loaded)["href"], server.origin() + "/app");
    EXPECT_EQ((*loaded)["ipc"], "object");
    EXPECT_EQ((*loaded)["desktop"], "object");
    EXPECT_EQ((*loaded)["handlers"], "undefined"); // the message handler lives in a world of its own
}

TEST_F(Startup, SecondStartShowsTheFirstAndLoadsTheMappedDeepLink) {
    std::string window = start_with_window();
    ASSERT_TRUE(server.wait_for_report("loaded"));
    // Minimising first makes the second start's showing of the window something the test can
    // observe.
    x11::minimize_window(window);
    ASSERT_TRUE(eventually([] { return !x11::is_visible(PAGE_TITLE); }, 5s));

    // The second start must hand over and exit with 0; the check against started_at asks that this
    // all took under 3 s.
    auto& second = start({"tarnwick://channels/5/6"});
    EXPECT_EQ(second.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - second.started_at, 3s);
    EXPECT_TRUE(server.wait_for_path("GET", "/channels/5/6", 10s));
    EXPECT_TRUE(eventually([] { return x11::is_visible(PAGE_TITLE); }, 10s));

    // A link with no mapping still makes the start exit 0; the one-second pause gives a late load
    // time to appear before zero loads of /settings are asserted.
    auto& unmapped = start({"tarnwick://settings"}); // shows, loads nothing
    EXPECT_EQ(unmapped.wait_exit(5s), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(loads_of("/settings"), 0u);
}

TEST_F(Startup, HiddenSecondStartOnlyPings) {
    std::string window = start_with_window();
    ASSERT_TRUE(server.wait_for_report("loaded"));
    x11::minimize_window(window);
    ASSERT_TRUE(eventually([] { return !x11::is_visible(PAGE_TITLE); }, 5s));

    // With --hidden the second start still exits 0 but neither loads its link nor shows the
    // minimised window; the 1.5 s pause lets any load that would come arrive first.
    auto& second = start({"--hidden", "tarnwick://channels/7/8"});
    EXPECT_EQ(second.wait_exit(5s), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(loads_of("/channels/7/8"), 0u);
    EXPECT_FALSE(x11::is_visible(PAGE_TITLE));
}

// Another user holds the port: the start keeps its invite to itself, warns, and runs on its own.
TEST_F(Startup, APortHeldByAnotherUserGetsNoLinkAndTheStartRunsOn) {
    // Skips, with the reason, where no process can be run as another user.
    if (auto reason = OtherUserProcess::unavailable())
        GTEST_SKIP() << *reason;
    TempDir temp;
    auto received = temp.path() / "received";
    // The other user's listener writes "listening" to the received file once it is bound; the
    // later check that the file still holds only that line shows the start sent it nothing.
    OtherUserProcess squatter(
        OtherUserProcess::line_listener_script(home.instance_port(), "tarnwick-native/1 ok"), received);
    ASSERT_TRUE(eventually([&] { return read_file(received) == "listening\n"; }, 5s));

    // The start then runs as its own instance: it has a window, keeps running, and its own page
    // loads the invite link.
    auto& program = start({"tarnwick://invite/secret"});
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(server.wait_for_path("GET", "/invite/secret", 10s));
    EXPECT_EQ(read_file(received), "listening\n");
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(home.cache_dir() / "tarnwick.log").find("held by another user") !=
                   std::string::npos;
        },
        5s));
}

TEST_F(Startup, ForeignLinkGoesToTheUrlOpenerAndThePageStays) {
    // In this scenario the page follows a foreign link; it must report that it is still at /app,
    // and the URL must reach the opener, which home.opened() records as one line ending in a
    // newline.
    server.set_scenario("external");
    start_with_window();
    auto still = server.wait_for_report("still-here");
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["href"], server.origin() + "/app");
    EXPECT_TRUE(eventually([&] { return !home.opened().empty(); }, 5s));
    EXPECT_EQ(home.opened(), "https://elsewhere.example/some/page?x=1\n");
}

TEST_F(Startup, WindowOpenOfAnAppRouteLoadsInPlace) {
    server.set_scenario("window-open");
    start_with_window();
    EXPECT_TRUE(server.wait_for_path("GET", "/channels/1/2"));
    // Waits for the page's report naming the app route, which shows the route loaded in the main
    // window.
    auto loaded = server.wait_for([](const RecordedRequest& r) {
        return r.path == "/report" && r.body.find("/channels/1/2") != std::string::npos;
    });
    EXPECT_TRUE(loaded);
    // One window, the main one; its title may lag the load's report by a moment.
    auto windows = [&] {
        // Counts visible windows whose name matches the title exactly, anchored at both ends; the
        // count comes back as text and is compared with "1".
        return command_output("xdotool search --onlyvisible --name '^" + std::string(PAGE_TITLE) +
                              "$' | wc -l");
    };
    EXPECT_TRUE(eventually([&] { return windows() == "1"; }, 5s)) << windows();
}

TEST_F(Startup, WindowOpenOfAnExternalUrlGoesToTheOpener) {
    server.set_scenario("window-open-external");
    start_with_window();
    ASSERT_TRUE(server.wait_for_report("still-here"));
    EXPECT_TRUE(eventually([&] { return home.opened() == "https://elsewhere.example/popup\n"; }, 5s))
        << home.opened();
}

TEST_F(Startup, TheOpenerGetsOnlyTheSerialisationOfACheckedUrl) {
    server.set_scenario("open-raw");
    start_with_window();
    ASSERT_TRUE(server.wait_for_report("opened"));
    // Two openers start side by side: their lines may come in either order.
    auto opened = [&] {
        std::vector<std::string> lines;
        std::istringstream text(home.opened());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        std::ranges::sort(lines);
        return lines;
    };
    // Waits for two lines, then half a second more, so that an unexpected third line would also
    // show up in the comparison.
    EXPECT_TRUE(eventually([&] { return opened().size() >= 2; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(opened(),
              (std::vector<std::string>{"https://x.example/", "https://x.example/file:///etc/passwd"}));
}

TEST_F(Startup, DownloadsLandInTheDownloadFolder) {
    // The suggested name carries leading ../ parts; the file is still expected directly in the
    // download folder, under its last component.
    server.set_file("/app/files/report.pdf", "%PDF-1.4 test", "application/pdf",
                    {{"Content-Disposition", "attachment; filename=\"../../report.pdf\""}});
    server.set_scenario("download");
    start_with_window();
    auto file = home.downloads() / "report.pdf";
    EXPECT_TRUE(eventually([&] { return read_file(file) == "%PDF-1.4 test"; }, 15s)) << file;
}

TEST_F(Startup, AnEmptyDownloadVariableMeansDownloadsUnderHome) {
    server.set_file("/app/files/report.pdf", "%PDF-1.4 test", "application/pdf",
                    {{"Content-Disposition", "attachment; filename=\"report.pdf\""}});
    server.set_scenario("download");
    // XDG_DOWNLOAD_DIR is set but empty, and the file is then expected in Downloads under the
    // home.
    start({}, {{"XDG_DOWNLOAD_DIR", ""}});
    ASSERT_TRUE(x11::wait_for_window(PAGE_TITLE));
    auto file = home.home() / "Downloads" / "report.pdf";
    EXPECT_TRUE(eventually([&] { return read_file(file) == "%PDF-1.4 test"; }, 15s)) << file;
}

TEST_F(Startup, PermissionsGrantMediaAndNotificationsAndDenyGeolocation) {
    server.set_scenario("permissions");
    start({}, {{"TARNWICK_TEST_MOCK_CAPTURE", "1"}});
    auto window = x11::wait_for_window(PAGE_TITLE);
    ASSERT_TRUE(window);
    ASSERT_TRUE(server.wait_for_report("ready"));
    x11::click(*window, 400, 300);
    auto answers = server.wait_for_report("permissions");
    ASSERT_TRUE(answers);
    EXPECT_EQ((*answers)["geolocation"], "denied");
    EXPECT_EQ((*answers)["notifications"], "granted") << *answers;
    EXPECT_EQ((*answers)["media"], "granted") << *answers;
}

TEST_F(Startup, CloseWithoutTrayQuitsWithSettingsWrittenAndTheMarkerRemoved) {
    std::string window = start_with_window();
    auto& program = *m_programs.back();
    // The running marker appears once the program is up; waiting for it first is what makes its
    // absence after the close a real check.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.reports_dir() / "running"); }, 5s));
    x11::close_window(window);
    EXPECT_EQ(program.wait_exit(10s), 0);
    EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json"));
    // The saved settings must contain a window entry; matching `"window": [` with its space
    // depends on how the program formats the file.
    EXPECT_NE(read_file(home.config_dir() / "settings.json").find("\"window\": ["), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.reports_dir() / "running"));
}

TEST_F(Startup, KilledInstanceLeavesTheMarkerAndTheNextStartReportsIt) {
    start_with_window();
    auto& first = *m_programs.back();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.reports_dir() / "running"); }, 5s));
    // SIGKILL leaves the program no chance to clean up, so wait_exit gives the negated signal and
    // the marker stays behind.
    first.kill(SIGKILL);
    EXPECT_EQ(first.wait_exit(5s), -SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(home.reports_dir() / "running"));

    start_with_window();
    // The next start finds the leftover marker and posts an app-errors report; its JSON body must
    // carry the crash level.
    auto report = server.wait_for([](const RecordedRequest& r) {
        return r.method == "POST" && r.path == "/api/v9/app-errors" &&
               r.body.find("Tarnwick closed unexpectedly") != std::string::npos;
    });
    ASSERT_TRUE(report);
    auto json = nlohmann::json::parse(report->body);
    EXPECT_EQ(json["level"], "crash");
}

// A session's logout ends the program as its own quit does: saved, and no crash next time.
TEST_F(Startup, EndSignalsQuitLikeTheTraysQuit) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Deleting settings.json before each run means the check below proves that this run wrote
        // it when it got this signal.
        std::filesystem::remove(home.config_dir() / "settings.json");
        start_with_window();
        auto& program = *m_programs.back();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.reports_dir() / "running"); }, 5s));
        program.kill(signal);
        EXPECT_EQ(program.wait_exit(10s), 0);
        EXPECT_NE(read_file(home.config_dir() / "settings.json").find("\"window\": ["), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(home.reports_dir() / "running"));
    }
    // After the three signalled quits, a fresh start must send no "closed unexpectedly" report.
    start_with_window();
    std::this_thread::sleep_for(4s); // past the report sender's first round
    EXPECT_EQ(server.count([](const RecordedRequest& r) {
        return r.path == "/api/v9/app-errors" && r.body.find("closed unexpectedly") != std::string::npos;
    }),
              0u);
}

TEST_F(Startup, HiddenStartWithoutATrayShowsItsWindow) {
    start({"--hidden"});
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE));
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
    EXPECT_TRUE(eventually([&] { return log().find("no tray icon: ") != std::string::npos; }));
    auto tray_report = [&] {
        return server.count([](const RecordedRequest& r) {
            return r.path == "/api/v9/app-errors" && r.body.find("no tray icon") != std::string::npos;
        }) > 0;
    };
    // The variable chooses which of two desktop setups the test expects; unset, or any value but
    // "1", means the tray library cannot be loaded.
    const char* watcher = std::getenv("TARNWICK_DESKTOP_WATCHER");
    if (!watcher || std::string_view(watcher) != "1") {
        // A tray library that can't be loaded is a warning, and reported as one.
        EXPECT_NE(log().find("WARN  tarnwick_native: no tray icon: libtarnwick-no-such-indicator"),
                  std::string::npos)
            << log();
        // Returns early, so the checks below apply only to the watcher setup.
        EXPECT_TRUE(eventually(tray_report, 15s));
        return;
    }
    // The usual library and a watcher with no panel's host: the desktop's state, told at info and
    // never reported.
    EXPECT_NE(log().find("INFO  tarnwick_native: no tray icon: no status-notifier host on this desktop"),
              std::string::npos)
        << log();
    std::this_thread::sleep_for(4s); // past the report sender's first round
    EXPECT_FALSE(tray_report());
    // The error_code form of directory_iterator does not throw if reports_dir is missing; the loop
    // then checks no file at all.
    std::error_code error;
    for (const auto& report : std::filesystem::directory_iterator(home.reports_dir(), error))
        EXPECT_EQ(read_file(report.path()).find("no tray icon"), std::string::npos) << report.path();
}

TEST_F(Startup, CookiesAndWebsiteDataSurviveARestart) {
    server.set_scenario("cookie");
    std::string window = start_with_window();
    auto first = server.wait_for_report("cookie");
    ASSERT_TRUE(first);
    // The first run starts without any cookie.
    EXPECT_EQ((*first)["cookie"], "");
    // Gives the page time to store its cookie and data before the window closes.
    std::this_thread::sleep_for(500ms);
    x11::close_window(window);
    ASSERT_EQ(m_programs.back()->wait_exit(10s), 0);

    start_with_window();
    // The second run must see the session=kept cookie and a "yes" for its stored data, and the web
    // view's data folder must exist in the config directory.
    auto second = server.wait_for([](const RecordedRequest& r) {
        return r.path == "/report" && r.body.find("session=kept") != std::string::npos;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(second->body)["stored"], "yes");
    EXPECT_TRUE(std::filesystem::is_directory(home.config_dir() / "webview"));
}

TEST_F(Startup, RestartedOrAllowedCopiesRunBesideTheFirst) {
    start_with_window();
    // Setting TARNWICK_RESTARTED, even to an empty string, or setting TARNWICK_ALLOW_MULTIPLE to 1
    // lets a start run beside the first; three visible windows show that all three are running.
    auto& restarted = start({}, {{"TARNWICK_RESTARTED", ""}});
    auto& allowed = start({}, {{"TARNWICK_ALLOW_MULTIPLE", "1"}});
    auto windows = [] {
        return command_output("xdotool search --onlyvisible --name '^" + std::string(PAGE_TITLE) +
                              "$' | wc -l");
    };
    EXPECT_TRUE(eventually([&] { return windows() == "3"; })) << windows();
    EXPECT_TRUE(restarted.running());
    EXPECT_TRUE(allowed.running());
}
