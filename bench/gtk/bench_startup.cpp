// Time from exec to the start URL's request reaching the server: the program (test build, fresh
// home, so it also creates its settings, reports and web-view data) against a bare WebKitGTK
// window loading the same URL, in pairs within one run. Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_startup
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <algorithm>
#include <benchmark/benchmark.h>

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

static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration starts both, in alternating order, so a load spike hits both of a pair; the
// figures are medians over the pairs. The iteration time is the program's.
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
    state.counters["bare_ms"] = median(bare);
    state.counters["program_ms"] = median(program);
    state.counters["added_ms"] = median(added);
}

BENCHMARK(BM_ProgramAgainstBareWebView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

BENCHMARK_MAIN();
