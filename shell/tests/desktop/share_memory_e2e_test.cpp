// A long screen share of a changing window at 720p30 through the whole program: after a minute of
// warm-up, the web process that decodes the pictures and the network process together stay flat
// over the next two minutes, while the stream keeps its pace.
#include "share_soak.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

TEST(ShareMemory, TheEngineStaysFlatOverALongShare) {
    constexpr auto WARM_UP = 60s;
    constexpr auto MEASURED = 120s;
    // Often: the web process swings by a picture or two (3.6 MB each) from one moment to the next.
    constexpr auto EVERY = 250ms;
    constexpr double BOUND_KB = 4 * 1024;

    FakeServer server;
    ProgramHome home{server.origin()};
    server.set_file("/app", soak::PAGE, "text/html; charset=utf-8");
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    soak::ChangingWindow window;
    Program program(home, {});
    auto main = x11::wait_for_window(soak::PAGE_TITLE);
    ASSERT_TRUE(main);
    ASSERT_TRUE(server.wait_for_report("ready"));
    std::this_thread::sleep_for(500ms); // the first paint, so the click lands in the page
    soak::EngineProcesses engine;
    ASSERT_TRUE(eventually(
        [&] {
            engine = soak::engine_processes(program.pid());
            return engine.web.size() == 1 && engine.network.size() == 1;
        },
        10s))
        << engine.web.size() << " web and " << engine.network.size() << " network processes";
    const std::array<pid_t, 3> pids = {program.pid(), engine.web.front(), engine.network.front()};

    auto failed = soak::share_changing_window(*main, server, home);
    ASSERT_FALSE(failed) << *failed << "\n" << read_file(home.cache_dir() / "tarnwick.log");
    std::this_thread::sleep_for(WARM_UP);

    auto first = soak::latest_presented(server);
    ASSERT_TRUE(first) << "the page's track presented nothing";
    std::vector<soak::Sample> samples;
    const auto end = std::chrono::steady_clock::now() + MEASURED;
    for (auto next = std::chrono::steady_clock::now(); next <= end; next += EVERY) {
        std::this_thread::sleep_until(next);
        auto sample = soak::take_sample(pids);
        ASSERT_TRUE(sample) << "a process of the program ended";
        samples.push_back(*sample);
    }
    auto last = soak::latest_presented(server);
    ASSERT_TRUE(last);
    ASSERT_EQ(
        server.count([](const RecordedRequest& r) { return r.body.find("\"ended\"") != std::string::npos; }),
        0u)
        << "the stream ended";

    const double seconds = std::chrono::duration<double>(MEASURED).count();
    auto growth = [&](auto value) { return soak::trend_kb_per_second(samples, value) * seconds; };
    const double engine_kb =
        growth([](const soak::Sample& s) { return s.rss_kb[soak::WEB] + s.rss_kb[soak::NETWORK]; });
    const double fps = (last->frames - first->frames) / ((last->at_ms - first->at_ms) / 1000);
    for (size_t i = 0; i < 3; ++i)
        std::printf("%s process: RssAnon %.0f to %.0f kB, trend %+.0f kB over %.0f s\n",
                    soak::PROCESS_NAMES[i], samples.front().rss_kb[i], samples.back().rss_kb[i],
                    growth([i](const soak::Sample& s) { return s.rss_kb[i]; }), seconds);
    std::printf("web + network: %+.0f kB over %.0f s; %.1f frames a second\n", engine_kb, seconds, fps);

    // A stream that stalled would stay flat for nothing.
    EXPECT_GE(fps, 10) << "the share hardly moved";
    EXPECT_LE(engine_kb, BOUND_KB) << "the web and network processes grew " << engine_kb << " kB in "
                                   << seconds << " s of sharing";
}
