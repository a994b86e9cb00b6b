// Start-up: the program (test build, fresh home, so it also creates its settings, reports and
// web-view data) against a bare WebKitGTK window loading the same page, in pairs within one run,
// alternating which goes first. Two marks per launch, from exec:
//   - the start URL's request reaching the server;
//   - the page's first contentful paint, as the page's own paint timing reports it (wall clock).
// Between launches the whole previous process tree has exited and the run waits --gap=MS, so no
// teardown overlaps the next start. The figures: medians with the lowest and highest pair, the
// quartiles of the per-pair difference and a 95% interval for its median (order statistics), so
// a run says whether it can resolve the difference at all. Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_startup [--pairs=N] [--gap=MS] [--program=PATH]
//                                                      [--fresh-caches] [--marks]
// --marks preloads startup_marks into both and adds the time from exec to each step they share
// (libraries loaded, main, toolkit up, web context, load requested, main loop; the engine
// processes' own), to see where a difference arises.
#include "bench/gtk/process_tree.h"
#include "bench/gtk/rounds.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <thread>

using namespace tarnwick::testing;
using tarnwick::bench::format_spread;
using tarnwick::bench::option_value;

namespace {

FakeServer& server() {
    static FakeServer instance;
    return instance;
}

struct Launch {
    double request_ms = -1;              // exec to the start URL's request
    double paint_ms = -1;                // exec to the first contentful paint
    std::map<std::string, double> marks; // "process step" to ms from exec, the first of each
};

bool& with_marks() {
    static bool on = false;
    return on;
}

// The lines startup_marks wrote: "name step microseconds", the name being the main thread's.
std::map<std::string, double> read_marks(const std::filesystem::path& file, double started_ms) {
    std::map<std::string, double> marks;
    std::ifstream in(file);
    std::string name, step;
    long long at_us = 0;
    while (in >> name >> step >> at_us) {
        const char* process = name.starts_with("WebKitWebProc")   ? "web"
                              : name.starts_with("WebKitNetwork") ? "network"
                                                                  : "ui";
        marks.try_emplace(fmt::format("{} {}", process, step), double(at_us) / 1000 - started_ms);
    }
    return marks;
}

void wait_for_tree_exit(const std::vector<pid_t>& tree) {
    eventually(
        [&] {
            return std::ranges::none_of(
                tree, [](pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); });
        },
        std::chrono::seconds(10));
}

// Caches every launch shares, as a user's second start finds them: a fresh home would compile
// the renderer's shaders and scan the media plugins anew each time. Empty with --fresh-caches.
std::map<std::string, std::string>& shared_caches() {
    static std::map<std::string, std::string> env;
    return env;
}

std::optional<Launch> launch(const std::string& executable, std::vector<std::string> args) {
    ProgramHome home(server().origin());
    auto count = [](const std::string& path) {
        return server().count([&](const RecordedRequest& r) { return r.path == path; });
    };
    const size_t requests_before = count("/app"), reports_before = count("/report");
    auto env = shared_caches();
    if (with_marks()) {
        env["LD_PRELOAD"] = STARTUP_MARKS_LIBRARY;
        env["TARNWICK_STARTUP_MARKS"] = home.root() / "marks";
    }
    Program program(home, std::move(args), env, executable);
    Launch result;
    auto request = server().wait_for(
        [&, seen = size_t(0)](const RecordedRequest& r) mutable {
            return r.path == "/app" && ++seen > requests_before && r.at >= program.started_at;
        },
        std::chrono::seconds(30));
    std::optional<RecordedRequest> painted;
    if (request)
        painted = server().wait_for(
            [&, seen = size_t(0)](const RecordedRequest& r) mutable {
                return r.path == "/report" && ++seen > reports_before && r.at >= program.started_at &&
                       r.body.find(R"("event":"painted")") != std::string::npos;
            },
            std::chrono::seconds(30));
    const auto tree = tarnwick::bench::process_tree(program.pid());
    program.kill(SIGKILL);
    program.wait_exit(std::chrono::seconds(5));
    for (pid_t pid : tree)
        if (pid != program.pid())
            ::kill(pid, SIGKILL); // a bare window's helpers would outlive it for a moment
    wait_for_tree_exit(tree);
    if (!request || !painted) {
        fmt::print(stderr, "{}: {}\n{}\n", executable, request ? "no paint reported" : "no request",
                   program.log());
        return std::nullopt;
    }
    result.request_ms = std::chrono::duration<double, std::milli>(request->at - program.started_at).count();
    auto body = nlohmann::json::parse(painted->body, nullptr, false);
    if (!body.is_object() || !body.contains("at") || !body["at"].is_number()) {
        fmt::print(stderr, "{}: a paint report without its time: {}\n", executable, painted->body);
        return std::nullopt;
    }
    const double started_ms =
        std::chrono::duration<double, std::milli>(program.started_at_wall.time_since_epoch()).count();
    result.paint_ms = body["at"].get<double>() - started_ms;
    if (with_marks())
        result.marks = read_marks(home.root() / "marks", started_ms);
    return result;
}

// The value below which a share `q` of `sorted` lies (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
    auto at = static_cast<size_t>(std::lround(q * double(sorted.size() - 1)));
    return sorted[at];
}

// A distribution-free 95% interval for the median of `values`: the k-th lowest and the k-th
// highest, with the largest k for which Binomial(n, 1/2) < k has a chance of at most 2.5%.
std::pair<double, double> median_interval(std::vector<double> values) {
    std::ranges::sort(values);
    const size_t n = values.size();
    double tail = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double p = std::exp(std::lgamma(double(n) + 1) - std::lgamma(double(i) + 1) -
                                  std::lgamma(double(n - i) + 1) - double(n) * std::log(2.0));
        if (tail + p > 0.025)
            break;
        tail += p;
        k = i + 1;
    }
    if (k == 0)
        return {values.front(), values.back()};
    return {values[k - 1], values[n - k]};
}

void print_measure(const char* title, const std::vector<double>& bare, const std::vector<double>& ours) {
    std::vector<double> added;
    for (size_t i = 0; i < bare.size(); ++i)
        added.push_back(ours[i] - bare[i]);
    std::vector<double> sorted = added;
    std::ranges::sort(sorted);
    auto [low, high] = median_interval(added);
    fmt::print("{}, ms, median [lowest-highest] of {} pairs:\n  bare    {}\n  program {}\n  added   {}\n",
               title, bare.size(), format_spread(bare), format_spread(ours), format_spread(added));
    fmt::print("  added, quartiles {:.1f} to {:.1f}; 95% interval of its median {:.1f} to {:.1f}\n",
               quantile(sorted, 0.25), quantile(sorted, 0.75), low, high);
}

} // namespace

int main(int argc, char** argv) {
    int pairs = 15, gap_ms = 1000;
    bool fresh_caches = false;
    std::string program = TARNWICK_TEST_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        fresh_caches = fresh_caches || arg == "--fresh-caches";
        with_marks() = with_marks() || arg == "--marks";
        pairs = option_value(arg, "--pairs=", pairs);
        gap_ms = option_value(arg, "--gap=", gap_ms);
        if (arg.starts_with("--program="))
            program = arg.substr(std::strlen("--program="));
    }
    server().set_scenario("painted");
    ProgramHome caches(server().origin());
    if (!fresh_caches)
        shared_caches() = {{"MESA_SHADER_CACHE_DIR", caches.root() / "mesa"},
                           {"GST_REGISTRY_1_0", caches.root() / "gstreamer-registry.bin"}};
    const std::string url = server().origin() + "/app";
    // One launch of each first, unmeasured: the page cache and the font cache are warm for all.
    for (const auto& executable : {std::string(BARE_WEBVIEW_PROGRAM), program})
        if (!launch(executable,
                    executable == program ? std::vector<std::string>{} : std::vector<std::string>{url}))
            return 1;
    std::vector<double> bare_request, ours_request, bare_paint, ours_paint;
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> marks; // bare, program
    for (int pair = 0; pair < pairs; ++pair) {
        std::optional<Launch> bare, ours;
        for (int turn = 0; turn < 2; ++turn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            if ((turn == 0) == (pair % 2 == 0))
                bare = launch(BARE_WEBVIEW_PROGRAM, {url});
            else
                ours = launch(program, {});
        }
        if (!bare || !ours)
            return 1;
        bare_request.push_back(bare->request_ms);
        ours_request.push_back(ours->request_ms);
        bare_paint.push_back(bare->paint_ms);
        ours_paint.push_back(ours->paint_ms);
        for (const auto& [step, at] : bare->marks)
            if (auto theirs = ours->marks.find(step); theirs != ours->marks.end()) {
                marks[step].first.push_back(at);
                marks[step].second.push_back(theirs->second);
            }
    }
    // Steps in the order the bare window reaches them; only those every pair has.
    std::vector<std::pair<double, std::string>> steps;
    for (const auto& [step, both] : marks)
        if (both.first.size() == size_t(pairs))
            steps.emplace_back(tarnwick::bench::spread(both.first).median, step);
    std::ranges::sort(steps);
    for (const auto& [at, step] : steps)
        print_measure(fmt::format("exec to {}", step).c_str(), marks[step].first, marks[step].second);
    print_measure("exec to the start URL's request", bare_request, ours_request);
    print_measure("exec to the first contentful paint", bare_paint, ours_paint);
    return 0;
}
