// Time from exec to the start URL's request reaching the server: the program (test build, fresh
// home, so it also creates its settings, reports and web-view data) against a bare WebKitGTK
// window loading the same URL, in pairs within one run. Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_startup
#include "bench/gtk/rounds.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace tarnwick::testing;

static FakeServer& server() {
    static FakeServer instance;
    return instance;
}

static double seconds_to_start_request(const std::string& executable, std::vector<std::string> args) {
    ProgramHome home(server().origin());
    size_t before = server().count([](const RecordedRequest& r) { return r.path == "/app"; });
    Program program(home, std::move(args), {}, executable);
    auto request = server().wait_for(
        [&, seen = size_t(0)](const RecordedRequest& r) mutable {
            return r.path == "/app" && ++seen > before && r.at >= program.started_at;
        },
        std::chrono::seconds(30));
    program.kill(SIGKILL);
    program.wait_exit(std::chrono::seconds(5));
    if (!request)
        return -1;
    return std::chrono::duration<double>(request->at - program.started_at).count();
}

// Each iteration starts both, in alternating order, so a load spike hits both of a pair; the
// figures are medians over the pairs, with the lowest and highest pair. The iteration time is the
// program's.
static void BM_ProgramAgainstBareWebView(benchmark::State& state) {
    std::vector<double> bare, program, added;
    bool bare_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (bare_first) {
            a = seconds_to_start_request(BARE_WEBVIEW_PROGRAM, {server().origin() + "/app"});
            b = seconds_to_start_request(TARNWICK_TEST_PROGRAM, {});
        } else {
            b = seconds_to_start_request(TARNWICK_TEST_PROGRAM, {});
            a = seconds_to_start_request(BARE_WEBVIEW_PROGRAM, {server().origin() + "/app"});
        }
        bare_first = !bare_first;
        if (a < 0 || b < 0) {
            state.SkipWithError("the start URL was never requested");
            return;
        }
        bare.push_back(a * 1000);
        program.push_back(b * 1000);
        added.push_back((b - a) * 1000);
        state.SetIterationTime(b);
    }
    using tarnwick::bench::format_spread;
    using tarnwick::bench::spread;
    state.counters["bare_ms"] = spread(bare).median;
    state.counters["program_ms"] = spread(program).median;
    state.counters["added_ms"] = spread(added).median;
    fmt::print(
        "start-up, ms, median [lowest-highest] of {} pairs:\n  bare    {}\n  program {}\n  added   {}\n",
        bare.size(), format_spread(bare), format_spread(program), format_spread(added));
}

BENCHMARK(BM_ProgramAgainstBareWebView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

BENCHMARK_MAIN();
