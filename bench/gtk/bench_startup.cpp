// Time from exec to the start URL's request reaching the server: the program (test build, fresh
// home, so it also creates its settings, reports and web-view data) against a bare WebKitGTK
// window loading the same URL, alternating in one run. Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_startup
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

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

static void run(benchmark::State& state, const std::string& executable, std::vector<std::string> args) {
    for (auto _ : state) {
        double seconds = seconds_to_start_request(executable, args);
        if (seconds < 0) {
            state.SkipWithError("the start URL was never requested");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

static void BM_BareWebView(benchmark::State& state) {
    run(state, BARE_WEBVIEW_PROGRAM, {server().origin() + "/app"});
}
static void BM_Program(benchmark::State& state) {
    run(state, TARNWICK_TEST_PROGRAM, {});
}

// Interleaved repetitions, so both see the same machine load.
BENCHMARK(BM_BareWebView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_Program)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

BENCHMARK_MAIN();
