// The update checks against a loopback stand-in for the download server: what each outcome sends,
// the progress throttle, the checking loop and the one-check-at-a-time rule.
#include "core/update/download.h"
#include "shell/updater/update_check.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarnwick::shell {
namespace {

namespace update = core::update;

using namespace std::chrono_literals;

// Serves the update info and the package on a random loopback port from its own listener thread.
// The handlers run on server threads and read the public fields under m_mutex, and publish writes
// them under the same mutex.
class UpdateServer {
  public:
    UpdateServer() {
        // Every info request is counted, so tests can see whether a check reached the server at
        // all.
        m_server.Get("/download/latest-native.yml",
                     [this](const httplib::Request&, httplib::Response& response) {
                         std::lock_guard lock(m_mutex);
                         ++m_info_requests;
                         response.status = info_status;
                         response.set_content(info, "text/yaml");
                     });
        m_server.Get("/download/linux/(.*)", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            // Without stall_after the whole package goes out in one response; with it, a content
            // provider feeds the body piece by piece.
            if (!stall_after) {
                response.set_content(served, "application/octet-stream");
                return;
            }
            // The first bytes, then nothing until the server ends, or a connection dropped there.
            response.set_content_provider(
                served.size(), "application/octet-stream",
                [this, body = served, stall = *stall_after,
                 drop = drop_at_stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Once the offset reaches the stall point, the provider waits until a drop is
                    // asked for or the server is ending, then returns false to end the response.
                    // Before that it writes only up to the stall point. With a stall at 200,000 of
                    // 600,000 bytes, exactly 200,000 bytes arrive.
                    while (offset >= stall && !drop && !m_ending)
                        std::this_thread::sleep_for(5ms);
                    if (offset >= stall)
                        return false;
                    sink.write(body.data() + offset, std::min(length, stall - offset));
                    return true;
                });
        });
        // Binding before listening yields the port immediately. The constructor then spins until
        // the listener reports running, so a test cannot send a request before the server accepts
        // it.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~UpdateServer() {
        // m_ending is set before stop so that a provider waiting at the stall returns and the
        // listener thread can be joined.
        m_ending = true;
        m_server.stop();
        m_thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int info_requests() {
        std::lock_guard lock(m_mutex);
        return m_info_requests;
    }
    // Builds an info document for version with two package records whose digest is taken of
    // digest_of rather than of package, so different bytes make the download fail verification.
    // The scratch file goes in TARNWICK_CACHE_DIR, which SetUp must have set.
    void publish(const std::string& version, const std::string& package, const std::string& digest_of) {
        auto scratch = std::filesystem::path(std::getenv("TARNWICK_CACHE_DIR"));
        std::lock_guard lock(m_mutex);
        served = package;
        auto path = scratch / "digest-input";
        std::ofstream(path, std::ios::binary) << digest_of;
        std::string digest = *update::file_sha512(path);
        std::filesystem::remove(path);
        std::string record =
            "{file: linux/FILE, size: " + std::to_string(package.size()) + ", sha512: \"" + digest + "\"}";
        // Copies the record and puts the given file name where its FILE marker was.
        auto with = [&](std::string file) {
            return std::string(record).replace(record.find("FILE"), 4, file);
        };
        info = "version: " + version +
               "\nnotes: Faster\nlinux:\n  x64:\n    appimage: " + with("Tarnwick-" + version + ".AppImage") +
               "\n    tar: " + with("tarnwick-" + version + ".tar.gz") + "\n";
    }

    // By default the server offers 3.0.0, which the checks in these tests treat as nothing new.
    std::string info = "version: 3.0.0\n";
    int info_status = 200;
    std::string served;
    std::optional<std::size_t> stall_after;
    bool drop_at_stall = false;

  private:
    std::atomic<bool> m_ending = false;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    int m_info_requests = 0;
};

class UpdateCheck : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array. The new
        // directory becomes the cache root for downloads and for publish's scratch file.
        char pattern[] = "/tmp/tarnwick-update-check-XXXXXX";
        dir = ::mkdtemp(pattern);
        ::setenv("TARNWICK_CACHE_DIR", dir.c_str(), 1);
        ::unsetenv("APPIMAGE");
    }
    void TearDown() override {
        ::unsetenv("APPIMAGE");
        std::error_code ignored; // cleanup never fails a test
        std::filesystem::remove_all(dir, ignored);
    }

    // Drains every queued event and keeps its update state. std::get throws if any other kind of
    // event was queued.
    std::vector<update::UpdateState> sent() {
        std::vector<update::UpdateState> states;
        while (auto event = queue->pop())
            states.push_back(std::get<events::Update>(*event).state);
        return states;
    }

    std::filesystem::path dir;
    UpdateServer server;
    // The queue is created with nullptr and read directly by the tests, so events stay queued
    // until sent drains them.
    std::shared_ptr<window::UserEventQueue<UserEvent>> queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    EventLoopProxy proxy{queue};
};

// The index of each sent state's kind, in the order of the variant.
std::vector<std::size_t> kinds(const std::vector<update::UpdateState>& states) {
    std::vector<std::size_t> out;
    for (const auto& state : states)
        out.push_back(state.index());
    return out;
}
// These indices must follow the order of the alternatives in UpdateState, since kinds reports
// variant indices.
constexpr std::size_t CHECKING = 0, UP_TO_DATE = 1, DOWNLOADING = 2, READY = 3, AVAILABLE = 4, FAILED = 5;

TEST_F(UpdateCheck, OnlyAManualCheckShowsCheckingNothingNewAndFetchFailures) {
    struct Case {
        const char* name;
        int status;
        std::string info;
        bool manual;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"nothing new, manual", 200, "version: 3.0.0\n", true, {CHECKING, UP_TO_DATE}},
        {"nothing new, automatic", 200, "version: 3.0.0\n", false, {}},
        {"server error, manual", 500, "", true, {CHECKING, FAILED}},
        {"server error, automatic", 500, "", false, {}},
        {"unreadable, manual", 200, "version: [", true, {CHECKING, FAILED}},
    };
    // The fixture's single server is reused, so each case sets status and body before its check.
    // run_update_check returns false in every case because none offers an update.
    for (const auto& c : cases) {
        server.info_status = c.status;
        server.info = c.info;
        EXPECT_FALSE(run_update_check(server.origin(), proxy, {.manual = c.manual}));
        auto states = sent();
        EXPECT_EQ(kinds(states), c.expected) << c.name;
        // A failure must carry a message; this is checked only when the last state is Failed.
        if (!states.empty() && states.back().index() == FAILED) {
            EXPECT_FALSE(std::get<update::Failed>(states.back()).error.empty()) << c.name;
        }
    }
}

TEST_F(UpdateCheck, ATarCopyIsSentToTheDownloadPage) {
    server.publish("3.1.0", "package bytes", "package bytes");
    // With APPIMAGE unset, a found update is only announced. The check sends one Available
    // pointing at the tar package and creates no updates directory.
    EXPECT_TRUE(run_update_check(server.origin(), proxy, {}));
    auto states = sent();
    ASSERT_EQ(kinds(states), std::vector<std::size_t>{AVAILABLE});
    const auto& available = std::get<update::Available>(states[0]);
    EXPECT_EQ(available.version, "3.1.0");
    EXPECT_EQ(available.url, server.origin() + "/download/linux/tarnwick-3.1.0.tar.gz");
    EXPECT_EQ(available.notes, "Faster");
    EXPECT_FALSE(std::filesystem::exists(dir / "updates")) << "nothing is downloaded";
}

TEST_F(UpdateCheck, AnAppImageDownloadsAndIsReady) {
    ::setenv("APPIMAGE", (dir / "Tarnwick.AppImage").c_str(), 1);
    // Three megabytes gives several progress reports, so the first and the next-to-last states can
    // be checked apart. The last state is Ready, which puts the final amount second from the end.
    std::string package(3 * 1024 * 1024, 'p');
    server.publish("3.1.0", package, package);
    EXPECT_TRUE(run_update_check(server.origin(), proxy, {.interactive = true}));
    auto states = sent();
    ASSERT_GE(states.size(), 3u);
    const auto& first = std::get<update::Downloading>(states.front());
    EXPECT_EQ(first.done, 0u);
    EXPECT_EQ(first.total, package.size());
    EXPECT_TRUE(first.interactive);
    EXPECT_EQ(first.notes, "Faster");
    const auto& last = std::get<update::Downloading>(states[states.size() - 2]);
    EXPECT_EQ(last.done, package.size()) << "the last amount always arrives";
    const auto& ready = std::get<update::Ready>(states.back());
    EXPECT_EQ(ready.path, dir / "updates" / "Tarnwick-3.1.0.AppImage");
    EXPECT_TRUE(ready.interactive);
    EXPECT_EQ(std::filesystem::file_size(ready.path), package.size());
}

TEST_F(UpdateCheck, AFailedDownloadIsShownToAnAutomaticCheckToo) {
    ::setenv("APPIMAGE", (dir / "Tarnwick.AppImage").c_str(), 1);
    // The digest covers different bytes from those served, so the download is rejected after it
    // completes, and the failure is sent even though the check is automatic.
    server.publish("3.1.0", "damaged bytes", "other bytes!!");
    EXPECT_FALSE(run_update_check(server.origin(), proxy, {}));
    auto states = sent();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().index(), DOWNLOADING);
    ASSERT_EQ(states.back().index(), FAILED);
    EXPECT_EQ(std::get<update::Failed>(states.back()).error,
              "The downloaded update is damaged and was deleted");
}

// The program quits mid-download: its stop ends the transfer, which is no failure to show or
// report, and the ".part" keeps every byte that arrived.
TEST_F(UpdateCheck, ADownloadEndedByQuittingIsNoFailureAndKeepsWhatArrived) {
    ::setenv("APPIMAGE", (dir / "Tarnwick.AppImage").c_str(), 1);
    // The server stalls after 200,000 of 600,000 bytes and holds the line open, so the stop is
    // requested mid-transfer. Waiting for the part file is capped at ten seconds.
    std::string package(600'000, 'q');
    server.stall_after = 200'000;
    server.publish("3.1.0", package, package);
    std::stop_source quit;
    std::thread check([&] { run_update_check(server.origin(), proxy, {}, quit.get_token()); });
    auto part = dir / "updates" / "Tarnwick-3.1.0.AppImage.part";
    auto kept = [&] {
        std::error_code error;
        auto size = std::filesystem::file_size(part, error);
        // A missing part file counts as zero bytes.
        return error ? 0 : size;
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (kept() < 200'000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    quit.request_stop();
    check.join();
    EXPECT_EQ(kept(), 200'000u);
    auto states = sent();
    ASSERT_FALSE(states.empty());
    for (const auto& state : states)
        EXPECT_EQ(state.index(), DOWNLOADING);
}

// Only the program's own stop is taken for quitting: a line that drops is still a failure.
TEST_F(UpdateCheck, ADroppedLineIsStillAFailureAndKeepsWhatArrived) {
    ::setenv("APPIMAGE", (dir / "Tarnwick.AppImage").c_str(), 1);
    std::string package(600'000, 'q');
    server.stall_after = 200'000;
    server.drop_at_stall = true;
    server.publish("3.1.0", package, package);
    // A fresh stop_source is never stopped, so the run ends only because the server drops the
    // connection at the stall.
    EXPECT_FALSE(run_update_check(server.origin(), proxy, {}, std::stop_source().get_token()));
    EXPECT_EQ(std::filesystem::file_size(dir / "updates" / "Tarnwick-3.1.0.AppImage.part"), 200'000u);
    auto states = sent();
    ASSERT_FALSE(states.empty());
    ASSERT_EQ(states.back().index(), FAILED);
    EXPECT_EQ(std::get<update::Failed>(states.back()).error,
              "The download was interrupted; it continues next time");
}

// The calls at 200 ms and later with 400 stand for the download's own while the line waits: the
// amount held back goes out once 150 ms have passed, and an amount shown is not sent again.
TEST_F(UpdateCheck, ProgressIsSentAtMostEvery150MsAndTheLastAlways) {
    // The clock lambda reads now by reference, so each step moves time by assigning to now before
    // calling report.
    auto now = std::chrono::steady_clock::time_point{};
    auto report = report_download_progress(update::Downloading{"3.1.0", "n", 0, 1000, true}, proxy,
                                           [&] { return now; });
    struct Step {
        int at_ms;
        std::uint64_t done;
        bool sent;
    };
    // At 150 ms, 300 goes out because 150 ms have passed since the start. 400 at 200 ms is held
    // until 300 ms, 150 ms after that send, and 400 again at 900 ms is not repeated. 500 at 910 ms
    // is new and 610 ms late, so it goes out. 1000 of 1000 at 920 ms goes out only 10 ms later
    // because the final amount is never held, and a repeated 1000 is dropped.
    const Step steps[] = {
        {0, 0, false},     {100, 100, false}, {149, 200, false}, {150, 300, true},
        {200, 400, false}, {299, 400, false}, {300, 400, true},  {350, 400, false},
        {900, 400, false}, {910, 500, true},  {920, 1000, true}, {921, 1000, false},
    };
    for (const auto& step : steps) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.at_ms);
        report(step.done, 1000);
        auto states = sent();
        ASSERT_EQ(states.size(), step.sent ? 1u : 0u) << step.at_ms;
        if (step.sent) {
            const auto& state = std::get<update::Downloading>(states[0]);
            EXPECT_EQ(state.done, step.done);
            EXPECT_EQ(state.version, "3.1.0");
            EXPECT_TRUE(state.interactive);
        }
    }
}

// A burst, then a line that waits: the window gets the amount on the disk within about 150 ms,
// not the burst's first count.
TEST_F(UpdateCheck, AfterABurstTheLastAmountArrivesWhileTheLineWaits) {
    ::setenv("APPIMAGE", (dir / "Tarnwick.AppImage").c_str(), 1);
    std::string package(600'000, 'b');
    server.stall_after = 200'000;
    server.publish("3.1.0", package, package);
    std::stop_source quit;
    std::thread check([&] { run_update_check(server.origin(), proxy, {}, quit.get_token()); });
    auto part = dir / "updates" / "Tarnwick-3.1.0.AppImage.part";
    auto stored = [&] {
        std::error_code error;
        auto size = std::filesystem::file_size(part, error);
        return error ? 0 : size;
    };
    std::vector<update::UpdateState> states;
    // Appends newly drained states and returns the done count of the latest one; every state in
    // this test is expected to be Downloading.
    auto shown = [&] {
        for (auto& state : sent())
            states.push_back(std::move(state));
        return states.empty() ? 0 : std::get<update::Downloading>(states.back()).done;
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (stored() < 200'000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    // The delay is measured from the moment the part file first holds 200,000 bytes, and the shown
    // count is polled for up to two seconds after that.
    auto written = std::chrono::steady_clock::now();
    while (shown() < 200'000 && std::chrono::steady_clock::now() < written + 2s)
        std::this_thread::sleep_for(1ms);
    auto behind = std::chrono::steady_clock::now() - written;
    quit.request_stop();
    check.join();
    EXPECT_EQ(stored(), 200'000u);
    EXPECT_EQ(shown(), 200'000u) << "the window kept an older count";
    // The delay is printed for inspection; only the final counts are asserted.
    std::printf(
        "figures: the last amount was shown %lld ms after it was written\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(behind).count()));
    for (const auto& state : states)
        EXPECT_EQ(state.index(), DOWNLOADING);
}

TEST_F(UpdateCheck, OneCheckAtATime) {
    std::atomic<bool> running = true;
    bool ran = false;
    // With the flag already set, the function is not called and false is returned. Otherwise the
    // flag is set for the duration of the call and cleared afterwards, as the lambda's read shows.
    EXPECT_FALSE(run_exclusive(running, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    running = false;
    EXPECT_TRUE(run_exclusive(running, [&] { ran = running.load(); }));
    EXPECT_TRUE(ran) << "the flag is held while the check runs";
    EXPECT_FALSE(running.load());

    auto held = std::make_shared<std::atomic<bool>>(true);
    // A held flag makes a manual check return without contacting the server or sending any state.
    manual_update_check(proxy, server.origin(), held, {});
    EXPECT_EQ(server.info_requests(), 0);
    EXPECT_TRUE(sent().empty()) << "a manual check while another runs does nothing";
}

TEST_F(UpdateCheck, TheLoopChecksUntilItFindsAnUpdateAndSkipsRoundsWhileAnotherRuns) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::jthread loop(
        [&](std::stop_token stop) { update_check_loop(server.origin(), proxy, running, true, stop, 30ms); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.info_requests(), 0) << "rounds are skipped while a check runs";
    running->store(false);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server.info_requests() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(server.info_requests(), 3);
    EXPECT_TRUE(sent().empty()) << "automatic checks that find nothing send nothing";

    // Once an update is published, the loop sends Available and returns by itself, which lets this
    // join finish.
    server.publish("3.1.0", "bytes", "bytes");
    loop.join();
    EXPECT_EQ(kinds(sent()), std::vector<std::size_t>{AVAILABLE});
    int requests = server.info_requests();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.info_requests(), requests) << "the loop ended with the update";
}

TEST_F(UpdateCheck, AStopCutsTheSixHourSleepShort) {
    // With no check running and no interval given, the loop checks once and then sleeps. Exactly
    // one request is asserted before the stop, and the running flag is clear after the join.
    auto running = std::make_shared<std::atomic<bool>>(false);
    std::jthread loop(
        [&](std::stop_token stop) { update_check_loop(server.origin(), proxy, running, false, stop); });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server.info_requests() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.info_requests(), 1);
    loop.request_stop();
    loop.join(); // returns within the test's time-out only when the sleep ends on the stop
    EXPECT_FALSE(running->load());
}

} // namespace
} // namespace tarnwick::shell
