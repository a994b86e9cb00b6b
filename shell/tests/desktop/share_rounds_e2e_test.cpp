// Shares one after another through the picker at 1080p: each round gives back what it took, so
// the program's resident memory stays flat however often people share.
#include "capture_memory.h"
#include "picker_steps.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

TEST(ShareRounds, TenSharesInARowLeaveResidentMemoryFlat) {
    FakeServer server;
    ProgramHome home{server.origin()};
    server.set_file("/app", SHARE_ON_CLICK_PAGE, "text/html; charset=utf-8");
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    Program program(home, {});
    auto main = x11::wait_for_window("Tarnwick Test Page");
    ASSERT_TRUE(main);
    ASSERT_TRUE(server.wait_for_report("ready"));
    std::this_thread::sleep_for(300ms);
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
    auto reports = [&](const std::string& event) {
        return server.count([&](const RecordedRequest& r) {
            return r.path == "/report" && r.body.find("\"event\":\"" + event + "\"") != std::string::npos;
        });
    };

    std::optional<uint64_t> after_first;
    uint64_t after_last = 0;
    for (size_t round = 1; round <= 10; ++round) {
        const size_t listings = occurrences(log(), "capture sources in");
        auto picker = ask_to_share(*main, [&] { return occurrences(log(), "capture sources in"); });
        ASSERT_TRUE(picker) << "no picker in round " << round;
        // The list with thumbnails, then the screen.
        ASSERT_TRUE(
            eventually([&] { return occurrences(log(), "capture sources in") >= listings + 2; }, 10s));
        pick(*picker, SCREEN_TAB);
        ASSERT_TRUE(eventually([&] { return reports("frame") == round; }, 20s))
            << "no picture in round " << round;
        std::this_thread::sleep_for(1s);
        x11::click(*main, 500, 350);
        ASSERT_TRUE(eventually([&] { return reports("stopped") == round; }, 10s));
        ASSERT_TRUE(eventually([&] { return occurrences(log(), "stopped sharing screen:") == round; }, 10s))
            << "round " << round;
        std::this_thread::sleep_for(1s);
        // The private part: GTK's drawing of the main window keeps a pool of shared-memory
        // segments of the window's size that grows with the load on the X server, to a cap.
        auto rss = status_kb(program.pid(), "RssAnon");
        ASSERT_TRUE(rss);
        if (!after_first)
            after_first = *rss;
        after_last = *rss;
        std::printf("round %zu: RssAnon %llu kB, VmRSS %llu kB, RssShmem %llu kB\n", round,
                    static_cast<unsigned long long>(*rss),
                    static_cast<unsigned long long>(status_kb(program.pid(), "VmRSS").value_or(0)),
                    static_cast<unsigned long long>(status_kb(program.pid(), "RssShmem").value_or(0)));
    }
    EXPECT_LE(after_last, *after_first + 10 * 1024)
        << "RssAnon " << *after_first << " kB after the first share, " << after_last << " kB after the tenth";
}
