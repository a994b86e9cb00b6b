/*
 * Exercises GameDetection with a FakePage, an event loop proxy, and a LoopbackServer that serves
 * the detectable games list. Results are read through the page's sent events, the native log lines
 * and the cache file. LogLines keeps records of the tarnwick_native target and lets a test wait
 * for the loader's final INFO line, which marks the end of a load. The cases cover
 * streaming-program reporting, how the scan wait is parsed, where the list came from, ending a
 * hung download on destruction, and a disk too full to save the list.
 */
#include "core/log.h"
#include "core/tests/file_size_limit.h"
#include "core/tests/loopback_server.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"
#include "fake_main_window.h"
#include "shell/games/game_detection.h"

#include <condition_variable>
#include <cstring>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace tarnwick;
using namespace tarnwick::shell;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct LogLines : core::log::Sink {
    void write(const core::log::Record& record) override {
        // Only records of this target are kept, so lines logged by other parts never enter the
        // expected lists.
        if (record.target != "tarnwick_native")
            return;
        std::lock_guard lock(mutex);
        lines.push_back(fmt::format("{} {}", core::log::level_name(record.level), record.message));
        // Notifies while holding the lock, so wait_for_games_known rechecks its predicate after
        // each new line.
        changed.notify_all();
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Returns the lines so far and empties the list, so each check sees only what was logged
        // since the last take.
        return std::exchange(lines, {});
    }
    // Waits for the loader's last line.
    bool wait_for_games_known() {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 20s, [&] { return !lines.empty() && lines.back().starts_with("INFO game detection: "); });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

class GameDetectionTest : public ::testing::Test {
  protected:
    // Logs at Info, so debug lines never reach LogLines.
    void SetUp() override { core::log::set_sink(log, core::log::Level::Info); }
    // Removing the sink keeps a later test from receiving this test's lines.
    void TearDown() override { core::log::set_sink(nullptr, core::log::Level::Off); }

    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    test::FakePage page;
    EventLoopProxy proxy{std::make_shared<window::UserEventQueue<UserEvent>>(nullptr)};
};

} // namespace

TEST_F(GameDetectionTest, StreamingProgramsReachThePageAndAreReplayed) {
    GameDetection games("http://127.0.0.1:1", page, proxy);
    // Before any list arrived the page still gets an answer.
    games.replay_tools();
    games.on_streamer_tools({"OBS Studio", "vMix"});
    games.on_streamer_tools({"OBS Studio"});
    games.replay_tools();
    games.on_streamer_tools({});
    games.replay_tools();

    const std::vector<std::string> expected = {
        R"({"count":0,"names":[]})",
        R"({"count":2,"names":["OBS Studio","vMix"]})",
        R"({"count":1,"names":["OBS Studio"]})",
        R"({"count":1,"names":["OBS Studio"]})",
        R"({"count":0,"names":[]})",
        R"({"count":0,"names":[]})",
    };
    std::vector<std::string> sent;
    for (const auto& event : page.sent) {
        EXPECT_EQ(event.channel, "streamerTools");
        sent.push_back(event.payload.dump());
    }
    EXPECT_EQ(sent, expected);
    // The list that empties and the replays log nothing.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"INFO streaming programs running: OBS Studio, vMix",
                                                     "INFO streaming programs running: OBS Studio"}));
    // The last list was empty, so nothing is still running.
    EXPECT_TRUE(games.streamer_tools().empty());
}

TEST(ScanPace, TheTestWaitIsSlicedAndBadValuesKeepEightSeconds) {
    struct Case {
        std::string_view wait_ms;
        std::chrono::milliseconds slice;
        int slices;
    };
    // A valid wait is a plain number from 1 to 60000 and is cut into slices: 1000 gives 4 of 250
    // ms, 300 gives 2 of 150 ms, 1 gives 1 of 1 ms. An empty value, 0, a sign, a space, trailing
    // letters, or anything past 60000 keeps 32 slices of 250 ms.
    const Case cases[] = {
        {"1000", 250ms, 4},    {"300", 150ms, 2}, {"8000", 250ms, 32},  {"1", 1ms, 1},
        {"60000", 250ms, 240}, {"", 250ms, 32},   {"0", 250ms, 32},     {"-5", 250ms, 32},
        {"12x", 250ms, 32},    {" 5", 250ms, 32}, {"60001", 250ms, 32}, {"99999999999", 250ms, 32},
    };
    for (const auto& c : cases) {
        auto pace = scan_pace_from(c.wait_ms);
        EXPECT_EQ(pace.slice, c.slice) << c.wait_ms;
        EXPECT_EQ(pace.slices, c.slices) << c.wait_ms;
    }
}

TEST_F(GameDetectionTest, TheLoaderLogsWhereTheListCameFrom) {
    const std::string list =
        R"([{"id": "1", "name": "A", "executables": [{"name": "a"}]}, {"id": "2", "name": "B"}])";
    struct Case {
        const char* what;
        bool served;
        std::optional<std::string> cache;
        std::vector<std::string> lines; // the warning's error text stands as "*"
    };
    const Case cases[] = {
        {"downloaded", true, std::nullopt, {"INFO game detection: 2 games known"}},
        {"saved",
         false,
         R"([{"id": "7", "name": "C"}])",
         {"WARN using the saved games list: *", "INFO game detection: 1 games known"}},
        {"none",
         false,
         std::nullopt,
         {"WARN using the saved games list: *", "WARN game detection is off: no games list",
          "INFO game detection: 0 games known"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The cache's directory exists only when a saved list is written first. In the downloaded
        // case the loader must create it to save the list.
        auto cache = dir.path() / "config" / "detectable-games.json";
        if (c.cache) {
            std::filesystem::create_directories(cache.parent_path());
            std::ofstream(cache) << *c.cache;
        }
        core::testing::LoopbackServer server;
        server.server.Get("/api/v9/applications/detectable",
                          [&](const httplib::Request&, httplib::Response& r) {
                              // 503 makes the download fail, which sends the loader to the saved
                              // list.
                              r.status = c.served ? 200 : 503;
                              r.set_content(list, "application/json");
                          });
        int port = server.start();
        {
            GameDetection games("http://127.0.0.1:" + std::to_string(port), page, proxy);
            games.start(cache);
            ASSERT_TRUE(log->wait_for_games_known());
        }
        auto lines = log->take();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A "*" in the expected line matches any non-empty tail, since the error text varies.
            auto star = c.lines[i].find('*');
            EXPECT_TRUE(star == std::string::npos
                            ? lines[i] == c.lines[i]
                            : lines[i].starts_with(c.lines[i].substr(0, star)) && lines[i].size() > star)
                << lines[i];
        }
        if (c.served) {
            EXPECT_EQ(json::parse(std::ifstream(cache)), json::parse(list)) << "the download is saved";
        }
    }
}

TEST_F(GameDetectionTest, DroppingItEndsADownloadThatHangs) {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, released = false;
    core::testing::LoopbackServer server;
    // The handler holds the request open until the test sets released, for at most 30 seconds.
    server.server.Get("/api/v9/applications/detectable", [&](const httplib::Request&, httplib::Response& r) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return released; });
        r.set_content("[]", "application/json");
    });
    int port = server.start();
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    {
        GameDetection games("http://127.0.0.1:" + std::to_string(port), page, proxy);
        games.start(dir.path() / "detectable-games.json");
        std::unique_lock lock(mutex);
        // Waiting for asked ensures the download is in flight when GameDetection is destroyed.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return asked; }));
        started = std::chrono::steady_clock::now();
    }
    // Measured from just before destruction: leaving the block must take under 2 s, even though
    // the server never answered.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    {
        std::lock_guard lock(mutex);
        // Releasing the handler lets the server thread finish, so the LoopbackServer can shut
        // down.
        released = true;
    }
    changed.notify_all();
    // Ended by the program's end, not by a failure: no warning and no scan.
    EXPECT_TRUE(log->take().empty());
}

// On a disk too full for the new list the loader says so once, uses the download, and the old
// cache stays whole for the next start without network.
TEST_F(GameDetectionTest, AListThatDoesNotFitIsUsedAndTheOldCacheKept) {
    // 5000 entries make the list many times larger than the 16 KiB file size limit used below.
    std::string list = "[";
    for (int i = 0; i < 5000; ++i)
        list += fmt::format(R"({}{{"id": "{}", "name": "G{}", "executables": [{{"name": "g{}"}}]}})",
                            i ? "," : "", i, i, i);
    list += "]";
    TempDir dir;
    auto cache = dir.path() / "detectable-games.json";
    const std::string old_cache = R"([{"id":"7","name":"C"}])";
    // The old cache is small enough to stay under that limit.
    std::ofstream(cache) << old_cache;
    core::testing::LoopbackServer server;
    server.server.Get("/api/v9/applications/detectable", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(list, "application/json");
    });
    // Served from the child: a thread of the test process at the fork could hold a lock the child
    // then waits for.
    int port = server.bind();

    // The child runs with files capped at 16 KiB, so saving the list fails with EFBIG. It returns
    // its log lines through out and exits 1 if the summary never appears.
    auto child = run_with_file_size_limit(16 * 1024, [&](int out) {
        server.serve();
        {
            GameDetection games("http://127.0.0.1:" + std::to_string(port), page, proxy);
            games.start(cache);
            if (!log->wait_for_games_known())
                return 1;
        }
        (void)core::write_all(out, fmt::format("{}", fmt::join(log->take(), "\n")));
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, fmt::format("WARN couldn't save the games list: cannot write {}: {}\n"
                                        "INFO game detection: 5000 games known",
                                        cache.string(), std::strerror(EFBIG)));
    std::ifstream in(cache);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_cache);
    // Only the cache remains in dir. No partly written file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "a file beside the cache";
}
