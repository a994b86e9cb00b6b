/*
 * Tests the desktop notifications wrapper against a private session bus and a test notification
 * server. Each test spins the default GLib main context, where notification calls and their
 * signals run, until the expected state appears or a time limit passes. A log sink installed in
 * SetUp records every log line with its level, so tests can check that nothing was logged or that
 * exactly one warning was. The click callback appends the id of each notification whose default
 * action was invoked to `clicks`.
 */
#include "core/log.h"
#include "session_services.h"
#include "shell/notifications/notifications.h"

#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Log sink that keeps each record as "target message" with its level, in two parallel vectors;
// writes and the tests' reads take the same mutex.
struct Records : core::log::Sink {
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(record.target) + " " + std::string(record.message));
        levels.push_back(record.level);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<core::log::Level> levels;
};

// Runs the main context, where every notification call and signal is handled, until `done`.
template <typename Predicate>
bool spin_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // When no source was ready, it sleeps 5 ms rather than busy-waiting.
    while (!done() && std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checks once more after the loop, so a state reached on the last iteration still counts as
    // success.
    return done();
}

// Counts this process's threads: on Linux there is one entry per thread under /proc/self/task.
static std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Members are built in declaration order, so `dir` exists before the bus that uses it, and
// `clicks` exists before the callback that captures it.
class DesktopNotifications : public testing::Test {
  protected:
    // Trace is the lowest level, so every record of any level reaches the sink.
    void SetUp() override { core::log::set_sink(records, core::log::Level::Trace); }
    void TearDown() override {
        // Detaches the sink before the fixture and its records go away.
        core::log::set_sink(nullptr, core::log::Level::Trace);
        std::error_code ignored; // cleanup never fails a test
        std::filesystem::remove_all(dir, ignored);
    }

    std::size_t lines() {
        std::lock_guard lock(records->mutex);
        return records->lines.size();
    }

    std::filesystem::path dir = test::make_temp_dir();
    test::PrivateBus bus{dir};
    std::shared_ptr<Records> records = std::make_shared<Records>();
    std::vector<std::string> clicks;
    Notifications notifications{[this](const std::string& id) { clicks.push_back(id); }};
};

// Concatenates `times` copies of `piece`; zero or a negative count gives an empty string.
static std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST_F(DesktopNotifications, ShowsTheCutTextsAndReportsTheDefaultAction) {
    test::Dunst dunst(dir);
    // Over-long fields: a 70-character id, a title of 300 pieces and a 2000-character body, which
    // are expected to be cut to 64, 200 pieces and 1000.
    notifications.show(notification_request(json{{"type", "notify"},
                                                 {"id", repeat("i", 70)},
                                                 {"title", repeat("\xC3\xA9", 300)},
                                                 {"body", repeat("b", 2000)}}));
    // pending() counts notifications that the server has shown and that have not yet been closed
    // or clicked.
    ASSERT_TRUE(spin_until([&] { return dunst.displayed() == 1 && notifications.pending() == 1; }));
    dunst.invoke_default_action();
    ASSERT_TRUE(spin_until([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, std::vector<std::string>{repeat("i", 64)});
    EXPECT_EQ(notifications.pending(), 0u);

    // The server's record of what it displayed can lag behind the signals, so this waits for it
    // separately.
    ASSERT_TRUE(test::wait_until([&] { return !dunst.shown().empty(); }));
    EXPECT_EQ(dunst.shown(),
              "app=Tarnwick\nsummary=" + repeat("\xC3\xA9", 200) + "\nbody=" + repeat("b", 1000) + "\n");
    // Cutting the texts is expected to log nothing.
    EXPECT_EQ(lines(), 0u);
}

TEST_F(DesktopNotifications, DismissingSendsNothing) {
    test::Dunst dunst(dir);
    notifications.show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(spin_until([&] { return dunst.displayed() == 1 && notifications.pending() == 1; }));
    // A dismissal closes the notification without a click, but it must still clear the pending
    // entry.
    dunst.dismiss();
    ASSERT_TRUE(spin_until([&] { return notifications.pending() == 0; }));
    EXPECT_TRUE(clicks.empty());
}

TEST_F(DesktopNotifications, ForgetsWhatTheServiceShowedWhenItLeavesTheBus) {
    test::Dunst dunst(dir);
    notifications.show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(spin_until([&] { return dunst.displayed() == 1 && notifications.pending() == 1; }));
    // The service leaving the bus must drop its pending entries, even though no close signal
    // arrives for them.
    dunst.stop();
    EXPECT_TRUE(spin_until([&] { return notifications.pending() == 0; }));
}

TEST_F(DesktopNotifications, OutlivesTheBus) {
    test::Dunst dunst(dir);
    notifications.show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(spin_until([&] { return dunst.displayed() == 1 && notifications.pending() == 1; }));
    bus.kill();
    EXPECT_TRUE(spin_until([&] { return notifications.pending() == 0; })) << "the bus's end went unnoticed";
    // The next one tries a new connection and only warns.
    notifications.show({.id = "n2", .title = "Hi", .body = "x"});
    // The single line is the warning from the failed reconnection; no click may be reported.
    EXPECT_TRUE(spin_until([&] { return lines() == 1; }));
    EXPECT_TRUE(clicks.empty());
}

TEST_F(DesktopNotifications, WithoutAServiceOnlyWarns) {
    notifications.show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(spin_until([&] { return lines() == 1; }));
    EXPECT_TRUE(clicks.empty());
    std::lock_guard lock(records->mutex);
    EXPECT_EQ(records->levels[0], core::log::Level::Warn);
    // The warning must carry the native target prefix and name the missing bus service.
    EXPECT_TRUE(records->lines[0].starts_with("tarnwick_native notification: ")) << records->lines[0];
    EXPECT_NE(records->lines[0].find("org.freedesktop.Notifications"), std::string::npos)
        << records->lines[0];
}

// A page that floods us with notifications gets them shown without a thread each.
TEST_F(DesktopNotifications, AThousandCostNoThreads) {
    test::Dunst dunst(dir);
    notifications.show({.id = "first", .title = "Hi", .body = "first"});
    // The baseline is taken after the first notification is settled, so threads started for the
    // first connection are already counted in `before`.
    ASSERT_TRUE(spin_until([&] { return notifications.pending() == 1; }));
    std::size_t before = thread_count();
    std::size_t most = before;
    for (int i = 0; i < 1000; ++i) {
        // Distinct texts: the server would fold equal ones into one.
        notifications.show({.id = std::to_string(i), .title = "Hi", .body = std::to_string(i)});
        // Every 50th show drains all ready main-context work without blocking, and `most` samples
        // the thread count after each show.
        if (i % 50 == 0)
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        most = std::max(most, thread_count());
    }
    // The result is ignored here because the EXPECT lines below check the same conditions.
    spin_until(
        [&] {
            most = std::max(most, thread_count());
            return notifications.pending() >= 900 && dunst.displayed() >= 1;
        },
        std::chrono::seconds(30));
    // The thread count may rise by at most four, however many notifications are shown.
    EXPECT_LE(most, before + 4) << "threads grow with notifications";
    EXPECT_GE(notifications.pending(), 900u);
    EXPECT_TRUE(clicks.empty());
    EXPECT_EQ(lines(), 0u);
}

} // namespace
} // namespace tarnwick::shell
