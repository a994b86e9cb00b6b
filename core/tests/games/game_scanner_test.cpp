/*
 * Tests game detection at three levels: detect_games, which turns one cycle's scanned processes
 * into started and stopped games over a RunningGames map that the caller keeps; run_scan_cycle,
 * driven by hand over a FakeProc tree; and the scanner thread from spawn_game_scanner, run against
 * real child processes. Each test builds its index from a JSON games list for Linux with index_of.
 * The threaded tests send the scanner's callbacks and its debug log lines to a ScanRecorder, whose
 * mutex and condition variable let the test thread wait for each report. The log sink is
 * process-wide, so those tests set it before spawning and clear it after stopping the scanner.
 */
#include "core/games/detection.h"
#include "core/games/game_scanner.h"
#include "core/log.h"
#include "core/tests/games/child_process.h"
#include "core/tests/proc/fake_proc.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace tarnwick::core;
using namespace tarnwick::core::games;
using tarnwick::core::testing::ChildTable;
using tarnwick::core::testing::idle_program_named;

namespace {

// Parses the games list and keeps only the index built for Linux; a parse failure shows as a
// failed non-fatal expectation.
GameIndex index_of(std::string_view text) {
    auto list = parse_games_list(text);
    EXPECT_TRUE(list);
    return build_game_index(*list, TargetOs::Linux).index;
}

// A scanned process with no command line and path_is_real set; the tests below match it from the
// executable name at the end of the path.
ScannedProcess process(std::string path, std::uint32_t pid) {
    return ScannedProcess{std::move(path), {}, pid, true};
}

// Keeps the order given, so tests can check both which games are listed and in what order.
std::vector<std::string> ids(const std::vector<RunningGame>& games) {
    std::vector<std::string> out;
    for (const auto& game : games)
        out.push_back(game.id);
    return out;
}

} // namespace

// Each detect_games call is one cycle stamped with the given time, and running carries each game's
// pid, start time and miss count from one call to the next. Game a has an icon hash and b has
// none, which shows that the hash is copied into the started game.
TEST(GameDetection, StartsAtOnceAndStopsAfterTwoMissedCycles) {
    const auto index =
        index_of(R"([{"id": "a", "name": "A", "executables": [{"name": "alpha"}], "icon_hash": "h"},
                                    {"id": "b", "name": "B", "executables": [{"name": "beta"}]}])");
    RunningGames running;
    using P = std::vector<ScannedProcess>;

    // Two processes of one game: the first listed one is its pid.
    auto changes = detect_games(running, index, P{process("/x/alpha", 10), process("/y/alpha", 11)}, 1000);
    // Both processes match a, yet only one game starts, with the first listed pid, 10, and the
    // cycle's time, 1000, as its start.
    ASSERT_EQ(changes.started_games.size(), 1u);
    EXPECT_EQ(changes.started_games[0].pid, 10u);
    EXPECT_EQ(changes.started_games[0].icon_hash, "h");
    EXPECT_EQ(changes.started_games[0].started_at, 1000u);

    // Missing once, then back: nothing changes, the start stays.
    EXPECT_TRUE(detect_games(running, index, P{}, 2000).empty());
    EXPECT_EQ(running.at("a").misses, 1);
    // Seeing a again, even as pid 12, clears the misses but keeps the first pid, 10, and the start
    // time, 1000.
    EXPECT_TRUE(detect_games(running, index, P{process("/x/alpha", 12)}, 3000).empty());
    EXPECT_EQ(running.at("a").misses, 0);
    EXPECT_EQ(running.at("a").game.started_at, 1000u);
    EXPECT_EQ(running.at("a").game.pid, 10u);

    // A newer game is listed first.
    changes = detect_games(running, index, P{process("/x/alpha", 12), process("/x/beta", 13)}, 4000);
    EXPECT_EQ(ids(changes.started_games), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(running_games_newest_first(running)), (std::vector<std::string>{"b", "a"}));

    // Gone: still listed after the first missed cycle, stopped in the second.
    EXPECT_TRUE(detect_games(running, index, P{process("/x/beta", 13)}, 5000).empty());
    // After one miss a is still held in running, so against a list naming only b, stopped_game_ids
    // gives a.
    EXPECT_EQ(stopped_game_ids(running, {"b"}), std::vector<std::string>{"a"});
    // The second miss in a row stops a: the change carries its id, name and icon hash, and running
    // keeps only b.
    changes = detect_games(running, index, P{process("/x/beta", 13)}, 6000);
    ASSERT_EQ(changes.stopped_games.size(), 1u);
    EXPECT_EQ(changes.stopped_games[0], (GameInfo{"a", "A", "h"}));
    EXPECT_EQ(ids(running_games_newest_first(running)), std::vector<std::string>{"b"});
}

// The cases show the unit chosen by size: under 1000 ns in ns, under a millisecond in µs, under a
// second in ms, otherwise seconds. Trailing zeros of the fraction are dropped and every
// significant digit is kept, so 1,000,000,001 ns gives nine decimals and 999,999 ns gives
// 999.999µs.
TEST(GameScanner, DurationFormat) {
    using namespace std::chrono;
    struct Case {
        nanoseconds duration;
        std::string_view text;
    };
    const Case cases[] = {
        {microseconds(12500), "12.5ms"},
        {seconds(3), "3s"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {nanoseconds(870), "870ns"},
        {nanoseconds(0), "0ns"},
        {microseconds(1), "1µs"},
        {nanoseconds(1500), "1.5µs"},
        {nanoseconds(999'999), "999.999µs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_scan_duration(c.duration), c.text);
}

// A game that runs when the scan starts, or has run a while, whose executable link could not be
// read at first (the process was not dumpable yet): it is reported in the first cycle that can
// read the link, at whichever turn of the schedule by which old processes are looked at.
TEST(GameScanner, AGameWhosePathShowsLateIsReportedAtTheNextCycle) {
    // The executable is for Linux only, and the 15-byte kernel name set below is cut short of it,
    // so the name alone does not match.
    const auto index = index_of(R"([{"id": "77", "name": "Late Game",
                                      "executables": [{"name": "tarnwickgame-client", "os": "linux"}]}])");
    constexpr std::uint32_t PID = 7;
    // Both starting points are run at every offset below OLD_REVISIT_EVERY, so the readable link
    // lands at each phase of the schedule.
    for (bool from_the_start : {true, false}) {
        for (std::uint64_t turn = 0; turn < proc::ProcessList::OLD_REVISIT_EVERY; ++turn) {
            SCOPED_TRACE(fmt::format("{}, turn {}", from_the_start ? "listed first" : "grown old", turn));
            tarnwick::core::testing::FakeProc proc;
            // The scan state reads its process list from the FakeProc root; each pass builds a new
            // FakeProc and a new state, so no pass sees another's processes.
            ScanState state{.processes = {.processes = proc::ProcessList(proc.root())}};
            std::vector<std::vector<RunningGame>> reports;
            const ScannerCallbacks callbacks{
                [&](std::vector<RunningGame> games) { reports.push_back(games); }, {}};
            // For the grown-old pass, one cycle runs before the process exists, so the process is
            // first seen as a newcomer.
            if (!from_the_start)
                run_scan_cycle(state, index, callbacks);
            // The kernel's name is cut to 15 bytes and the first argument holds no folder: only
            // the executable path tells the game.
            proc.set_process(PID, "tarnwickgame-cl", std::nullopt, {"tarnwickgame-client", "--windowed"});
            // With turn 2, for example, the listed-first pass runs 1 + 2 = 3 cycles, and the
            // grown-old pass runs YOUNG_REFRESHES + 1 + 2 cycles after its one empty cycle.
            const std::uint64_t cycles = (from_the_start ? 1 : proc::ProcessList::YOUNG_REFRESHES + 1) + turn;
            for (std::uint64_t i = 0; i < cycles; ++i)
                run_scan_cycle(state, index, callbacks);
            // While the link is unreadable, no cycle reports the game, however many have run.
            ASSERT_TRUE(reports.empty());

            // Once the link reads, the very next cycle reports the game, once, with its pid.
            proc.set_exe(PID, "/opt/tarnwick-game/tarnwickgame-client");
            run_scan_cycle(state, index, callbacks);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(ids(reports[0]), std::vector<std::string>{"77"});
            EXPECT_EQ(reports[0][0].pid, PID);
        }
    }
}

namespace {

// Records what the scan thread reports, and its debug lines.
class ScanRecorder : public log::Sink {
  public:
    // Guards every field below: the callbacks and write run on the scanner thread while the test
    // reads from its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<RunningGame>> games_events;
    std::vector<std::vector<std::string>> tools_events;
    std::vector<std::size_t> games_event_cycles; // cycles finished before each games event
    // The number of finished scan cycles, counted from their debug log lines.
    std::size_t cycles = 0;

    // Counts only lines from the games target that start with "game scan of "; at Info level these
    // lines are not delivered, so the count stays 0.
    void write(const log::Record& record) override {
        if (record.target != "tarnwick_core::games" || !record.message.starts_with("game scan of "))
            return;
        std::lock_guard lock(mutex);
        ++cycles;
        changed.notify_all();
    }

    // The games callback records how many cycles had finished when it fired: 0 for a report made
    // in the first cycle, whose log line comes after its report.
    ScannerCallbacks callbacks() {
        return ScannerCallbacks{[this](std::vector<RunningGame> games) {
                                    std::lock_guard lock(mutex);
                                    games_events.push_back(std::move(games));
                                    games_event_cycles.push_back(cycles);
                                    changed.notify_all();
                                },
                                [this](std::vector<std::string> names) {
                                    std::lock_guard lock(mutex);
                                    tools_events.push_back(std::move(names));
                                    changed.notify_all();
                                }};
    }

    // Waits up to ten seconds, checking the predicate under the lock at each wake; false means the
    // predicate was still false when the time ran out.
    template <typename Predicate> bool wait_for(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return predicate(); });
    }
};

// A 10 ms pace, so the threaded test's cycles come in quick succession; the last test uses the
// default pace instead.
constexpr ScanPace FAST{std::chrono::milliseconds(10), 3};

// Matches both id and pid, so the same game reported with another process does not count.
bool lists_game(const std::vector<RunningGame>& games, std::string_view id, pid_t pid) {
    return std::ranges::any_of(games, [&](const RunningGame& game) {
        return game.id == id && game.pid == static_cast<std::uint32_t>(pid);
    });
}

} // namespace

// Debug level lets the cycle lines reach the recorder's counter. Minecraft's only executable is
// for win32; the test expects it to be found from the java process, whose argument file names the
// client's main class.
TEST(GameScanner, ReportsRealProcesses) {
    auto recorder = std::make_shared<ScanRecorder>();
    log::set_sink(recorder, log::Level::Debug);
    TempDir dir;
    const auto mc = dir.path() / "mc";
    std::filesystem::create_directories(mc);
    ASSERT_TRUE(write_file(mc / "launch.txt", "-Xmx2G\nnet.minecraft.client.main.Main\n--demo\n"));
    ChildTable table(dir.path() / "proc");
    // The idle program copied under the game's executable name.
    auto game = table.start(idle_program_named(dir.path() / "game", "tarnwickgame"), {"tarnwickgame"});

    auto scanner = spawn_game_scanner(index_of(R"([
        {"id": "4242", "name": "Test Game", "executables": [{"name": "tarnwickgame"}]},
        {"id": "27", "name": "Minecraft", "executables": [{"name": "minecraft.exe", "os": "win32"}]}
    ])"),
                                      recorder->callbacks(), FAST, table.root());
    ASSERT_TRUE(scanner) << scanner.error().message;

    // Already running: reported in the first cycle.
    ASSERT_TRUE(recorder->wait_for([&] { return !recorder->games_events.empty(); }));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_TRUE(lists_game(recorder->games_events[0], "4242", game->pid()));
        // No cycle had finished when the first report came, so the game that was already running
        // was reported within the first cycle.
        EXPECT_EQ(recorder->games_event_cycles[0], 0u);
    }

    // A stand-in Java whose argument file names the Minecraft client.
    auto java = table.start(idle_program_named(dir.path() / "jre" / "bin", "java"),
                            {"java", "-cp", "libs/*", "@launch.txt"}, mc);
    ASSERT_TRUE(
        recorder->wait_for([&] { return lists_game(recorder->games_events.back(), "27", java->pid()); }));
    EXPECT_TRUE(lists_game(recorder->games_events.back(), "4242", game->pid()));
    // java started after the game, so 27 heads the newest-first list.
    EXPECT_EQ(recorder->games_events.back().front().id, "27"); // the newest first

    // The game ends: reported stopped only once two cycles have missed it.
    std::size_t ended_after;
    {
        std::lock_guard lock(recorder->mutex);
        // The cycle count at the moment the game ends, for counting how many cycles pass before it
        // is reported stopped.
        ended_after = recorder->cycles;
    }
    table.end(*game);
    ASSERT_TRUE(recorder->wait_for([&] {
        auto& last = recorder->games_events.back();
        return last.size() == 1 && last[0].id == "27";
    }));
    {
        std::lock_guard lock(recorder->mutex);
        // At least one cycle finished between the end and the report. Three events in all: the
        // first report, java's start and the game's stop; the cycle that missed the game only once
        // sends nothing.
        EXPECT_GE(recorder->games_event_cycles.back(), ended_after + 1);
        EXPECT_EQ(recorder->games_events.size(), 3u);
        // The tools callback is not called while no streaming program runs.
        EXPECT_TRUE(recorder->tools_events.empty()); // no streaming program yet: nothing sent
    }

    // A streaming program: its name, then the empty list once it ends.
    auto obs = table.start(idle_program_named(dir.path() / "tools", "obs"), {"obs"});
    ASSERT_TRUE(recorder->wait_for([&] { return !recorder->tools_events.empty(); }));
    table.end(*obs);
    ASSERT_TRUE(recorder->wait_for([&] { return recorder->tools_events.size() == 2; }));
    scanner->stop();
    log::set_sink(nullptr, log::Level::Off);
    EXPECT_EQ(recorder->tools_events, (std::vector<std::vector<std::string>>{{"OBS Studio"}, {}}));
}

// Voluntary context switches of this process's thread named `name`, or -1 without one.
static long thread_wakeups(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Info level drops the cycles' debug lines, so the zero cycle count at the end shows that none was
// logged.
TEST(GameScanner, SleepsBetweenCyclesStopsAtOnceAndLogsNoDebugLineAtInfo) {
    auto recorder = std::make_shared<ScanRecorder>();
    log::set_sink(recorder, log::Level::Info);
    TempDir dir;
    ChildTable table(dir.path() / "proc");
    auto obs = table.start(idle_program_named(dir.path(), "obs"), {"obs"});
    // The shipped pace: eight seconds between cycles, without waking up within them.
    auto scanner = spawn_game_scanner(GameIndex{}, recorder->callbacks(), {}, table.root());
    ASSERT_TRUE(scanner);
    // The first cycle is done once the tools report arrives, and wakeups are counted from here.
    ASSERT_TRUE(recorder->wait_for([&] { return !recorder->tools_events.empty(); }));
    long before = thread_wakeups("game-detection");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // At most one voluntary switch in 1.5 s: the thread sleeps through rather than polling.
    EXPECT_LE(thread_wakeups("game-detection") - before, 1);
    const auto asked = std::chrono::steady_clock::now();
    scanner->stop();
    // stop returns within a second although the next cycle is eight seconds off, so stopping cuts
    // the sleep short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    log::set_sink(nullptr, log::Level::Off);
    EXPECT_EQ(recorder->cycles, 0u);
    // Only the first cycle's tools report arrived.
    EXPECT_EQ(recorder->tools_events.size(), 1u);
}
