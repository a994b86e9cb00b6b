// Game and streaming-program detection in the real program: the games list comes through the
// discovery document, a running copy of a listed game reaches the page as a "game-" activity and
// is cleared two scans after it ends, and a running "obs" reaches the page's streamerTools, is
// replayed to a reloaded page, and goes away when it ends. Games started the way launchers start
// them are seen too: a launcher script that execs the game, and a Windows game under the
// compatibility layer's loader. The program scans a process table of the test's own children, so
// that other programs running on the machine (another "obs", say) stay out.
#include "core/tests/games/child_process.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnwick::testing;
using nlohmann::json;
using tarnwick::core::testing::ChildTable;
using tarnwick::core::testing::idle_program_named;

// Reports every activity and streamerTools payload, numbered in the order the page got them;
// the first time it sees a streaming program it reloads once.
static constexpr const char* DETECTION_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head><body><script>
let seq = 0;
function report(event, data) {
  const body = Object.assign({event: event, seq: ++seq}, data || {});
  return fetch("/report", {method: "POST", body: JSON.stringify(body)});
}
const reloaded = sessionStorage.getItem("reloaded") === "yes";
window.TarnwickDesktop.onActivity((payload) => report("activity", {payload: payload}));
window.TarnwickDesktop.onStreamerTools((payload) => {
  report(reloaded ? "tools-after-reload" : "tools", {payload: payload}).then(() => {
    if (!reloaded && payload.count > 0) {
      sessionStorage.setItem("reloaded", "yes");
      location.reload();
    }
  });
});
report("listening", {reloaded: reloaded});
</script></body></html>
)";

static constexpr int SCAN_WAIT_MS = 1000;
static constexpr const char* GAME_ID = "1357911";

class GamesE2e : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    std::string log_file() const { return read_file(home.cache_dir() / "tarnwick.log"); }

    std::size_t scans_logged() const {
        std::string log = log_file();
        std::size_t count = 0;
        for (auto at = log.find("game scan of "); at != std::string::npos;
             at = log.find("game scan of ", at + 1))
            ++count;
        return count;
    }

    // The first report of `event` that satisfies `match`, as the page sent it.
    std::optional<json> wait_for_report(const std::string& event,
                                        const std::function<bool(const json&)>& match,
                                        std::chrono::milliseconds timeout = 30s) {
        auto request = server.wait_for(
            [&](const RecordedRequest& r) {
                auto body = json::parse(r.body, nullptr, false);
                return r.path == "/report" && body.is_object() && body.value("event", "") == event &&
                       match(body);
            },
            timeout);
        if (!request)
            return std::nullopt;
        return json::parse(request->body);
    }

    // The first report of the activity of `game_id` that is set (or cleared).
    std::optional<json> wait_for_activity(const std::string& game_id, bool set) {
        return wait_for_report("activity", [&](const json& r) {
            return r["payload"]["socketId"] == "game-" + game_id && r["payload"]["activity"].is_null() != set;
        });
    }

    // The program at a fast scan pace, scanning the test's own children only.
    void launch_program() {
        server.set_file("/app", DETECTION_PAGE, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}});
        program = std::make_unique<Program>(
            home, std::vector<std::string>{},
            std::map<std::string, std::string>{{"TARNWICK_TEST_SCAN_WAIT_MS", std::to_string(SCAN_WAIT_MS)},
                                               {"TARNWICK_TEST_PROC_ROOT", children.root().string()}});
    }

    void start_program(const json& list) {
        server.set_file("/api/v9/applications/detectable", list.dump(), "application/json");
        launch_program();
        ASSERT_TRUE(server.wait_for_report("listening"));
        ASSERT_TRUE(eventually([&] { return log_file().find("games known") != std::string::npos; }));
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    ChildTable children{home.root() / "proc"};
    std::unique_ptr<Program> program;
};

TEST_F(GamesE2e, GamesAndStreamingProgramsReachThePage) {
    const json list =
        json::parse(std::string(R"([{"id": ")") + GAME_ID +
                    R"(", "name": "E2E Quest", "executables": [{"name": "e2equest", "os": "linux"}]},
        {"id": "24680", "name": "Other Game", "executables": [{"name": "othergame.exe", "os": "win32"}]}])");
    server.set_file("/.well-known/tarnwick/client",
                    json({{"api", {{"baseUrl", server.origin() + "/discovered"}}}}).dump(),
                    "application/json");
    server.set_file("/discovered/api/v9/applications/detectable", list.dump(), "application/json");
    launch_program();
    ASSERT_TRUE(server.wait_for_report("listening"));
    ASSERT_TRUE(
        eventually([&] { return log_file().find("game detection: 2 games known") != std::string::npos; }));
    EXPECT_EQ(json::parse(read_file(home.config_dir() / "detectable-games.json")), list);

    // A game starts: the page hears of it once.
    auto game = children.start(idle_program_named(home.root() / "games", "e2equest"), {"e2equest"});
    const pid_t game_pid = game->pid();
    const std::string socket_id = std::string("game-") + GAME_ID;
    auto shown = wait_for_report("activity", [&](const json& r) {
        return r["payload"]["socketId"] == socket_id && !r["payload"]["activity"].is_null();
    });
    ASSERT_TRUE(shown) << "the page heard of no game";
    const json& activity = (*shown)["payload"]["activity"];
    EXPECT_EQ((*shown)["payload"]["pid"], game_pid);
    EXPECT_EQ(activity["application_id"], GAME_ID);
    EXPECT_EQ(activity["name"], "E2E Quest");
    EXPECT_EQ(activity["type"], 0);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_NEAR(activity["timestamps"]["start"].get<double>(), double(now_ms), 60'000.0);

    // It ends right after a scan: the next scan misses it once, and only the one after that
    // reports it stopped, a whole wait later.
    const std::size_t scans = scans_logged();
    ASSERT_TRUE(eventually([&] { return scans_logged() > scans; }, 10s));
    children.end(*game);
    const auto ended = std::chrono::steady_clock::now();
    auto cleared = wait_for_report("activity", [&](const json& r) {
        return r["payload"]["socketId"] == socket_id && r["payload"]["activity"].is_null();
    });
    ASSERT_TRUE(cleared) << "the game was never reported stopped";
    EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(SCAN_WAIT_MS * 3 / 2));
    EXPECT_EQ((*cleared)["payload"],
              json({{"activity", nullptr}, {"pid", game_pid}, {"socketId", socket_id}}));
    EXPECT_EQ(server.count([&](const RecordedRequest& r) {
        return r.path == "/report" && r.body.find(socket_id) != std::string::npos;
    }),
              2u)
        << "a running game is sent once";

    // A streaming program: the page gets it, and a reloaded page gets it again through the replay.
    auto obs = children.start(idle_program_named(home.root() / "tools", "obs"), {"obs"});
    const json running = {{"count", 1}, {"names", {"OBS Studio"}}};
    ASSERT_TRUE(wait_for_report("tools", [&](const json& r) { return r["payload"] == running; }));
    auto replayed =
        wait_for_report("tools-after-reload", [&](const json& r) { return r["payload"] == running; });
    ASSERT_TRUE(replayed) << "the reloaded page got no replay";
    EXPECT_TRUE(eventually(
        [&] { return log_file().find("streaming programs running: OBS Studio") != std::string::npos; }));

    children.end(*obs);
    const int after = (*replayed)["seq"];
    auto gone = wait_for_report("tools-after-reload", [&](const json& r) { return r["seq"] > after; });
    ASSERT_TRUE(gone) << "the page never heard that the program ended";
    EXPECT_EQ((*gone)["payload"], json({{"count", 0}, {"names", json::array()}}));
}

TEST_F(GamesE2e, LauncherExecAndCompatibilityLayer) {
    const std::string exec_id = "97531", windows_id = "86420";
    start_program(json::parse(R"([{"id": ")" + exec_id + R"(", "name": "Exec Quest",
                                   "executables": [{"name": "e2eexecgame", "os": "linux"}]},
                                  {"id": ")" +
                              windows_id + R"(", "name": "Windows Quest",
                                   "executables": [{"name": "e2ewin/E2EWin.exe", "os": "win32"}]}])"));

    // A launcher whose own name matches nothing waits on a pipe, then execs the game.
    const auto dir = home.root() / "launch";
    std::filesystem::create_directories(dir);
    const auto script = dir / "tarnwick-launch";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nread go < \"$1\"\nexec \"$2\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto go = dir / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const auto game = idle_program_named(dir, "e2eexecgame");
    auto launcher = children.start(script, {"tarnwick-launch", go.string(), game.string()});
    // Two scans since it started: at least one listed the launcher.
    const std::size_t before_launch = scans_logged();
    ASSERT_TRUE(eventually([&] { return scans_logged() >= before_launch + 2; }, 10s));
    { std::ofstream(go) << "go\n"; }
    const std::size_t at_exec = scans_logged();
    auto shown = wait_for_activity(exec_id, true);
    ASSERT_TRUE(shown) << "the exec'd game was never seen";
    EXPECT_LE(scans_logged(), at_exec + 2) << "seen more than two scans after the exec";
    EXPECT_EQ((*shown)["payload"]["pid"], launcher->pid());
    EXPECT_EQ((*shown)["payload"]["activity"]["name"], "Exec Quest");
    children.end(*launcher);
    EXPECT_TRUE(wait_for_activity(exec_id, false)) << "the exec'd game was never reported stopped";

    // The loader's first argument is the Windows program's path.
    const std::size_t at_start = scans_logged();
    auto loader = children.start(idle_program_named(home.root() / "wine", "wine64-preloader"),
                                 {"Z:\\games\\E2EWin\\E2EWin.exe", "-windowed"});
    auto windows = wait_for_activity(windows_id, true);
    ASSERT_TRUE(windows) << "the game under the loader was never seen";
    EXPECT_LE(scans_logged(), at_start + 2);
    EXPECT_EQ((*windows)["payload"]["pid"], loader->pid());
}
