// The offline page in the whole program: while the probe's server hangs, every "Try again now"
// starts a probe of its own, with none of the earlier ones answered yet.
#include "shell/tests/harness/program.h"
#include "shell/tests/harness/raw_server.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

static size_t probes(const RawServer& server) {
    auto lines = server.request_lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.starts_with("GET /api/ping "); }));
}

TEST(OfflinePage, EveryRetryProbesWhileTheServerHangs) {
    RawServer server;
    server.answer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ProgramHome home(server.origin());
    Program program(home, {});
    ASSERT_TRUE(eventually([&] { return probes(server) >= 1; }));
    server.answer(std::nullopt); // from now on nothing answers
    auto window = x11::wait_for_window("Tarnwick");
    ASSERT_TRUE(window);

    // The "Try again now" button, centred below the middle of the page.
    auto click_retry = [&] {
        auto size = x11::geometry(*window);
        x11::click(*window, size.width / 2, size.height / 2 + 34);
    };
    // The first click may come before the offline page shows: clicked again until it probes.
    ASSERT_TRUE(eventually(
        [&] {
            size_t before = probes(server);
            click_retry();
            return eventually([&] { return probes(server) > before; }, 1s);
        },
        20s))
        << program.log();
    for (int click = 0; click < 3; ++click) {
        SCOPED_TRACE(click);
        size_t before = probes(server);
        click_retry();
        EXPECT_TRUE(eventually([&] { return probes(server) == before + 1; }, 1s)) << probes(server);
    }
}
