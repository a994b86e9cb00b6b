// A long screen share in the whole program under Xvfb and openbox: the page shares a window whose
// picture changes at 60 Hz, at 720p30, through the program's own picker, for ten minutes. After a
// minute of warm-up it samples, every 5 s, RssAnon and CPU time of the UI process, of the web
// process that shows the page and of the network process (found below the program it started),
// and reports each one's trend (least squares, in MB per 10 minutes), the frames the page's track
// presented per second and the CPU of each process per frame.
//
//   scripts/with-desktop build/bench/gtk/bench_share_memory [--rounds=N] [--minutes=M] [--warmup=S]
//                                                          [--compare=PROGRAM]... [--program=PROGRAM]
// --compare=PROGRAM (repeatable) alternates the rounds with other builds of the program (say,
// before a change); --program=PROGRAM measures another build than the one next to the bench.
#include "bench/gtk/rounds.h"
#include "bench/gtk/share_soak.h"

#include <cstdio>
#include <fmt/format.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using tarnwick::bench::format_spread;
using tarnwick::bench::option_value;

namespace {

struct Options {
    int rounds = 1;
    int minutes = 10;
    int warmup_seconds = 60;
    int every_seconds = 5;
    std::string program = TARNWICK_TEST_PROGRAM;
    std::vector<std::string> compare;
};

struct Round {
    std::array<double, 3> mb_per_10_minutes{}; // UI, web, network
    double engine_mb_per_10_minutes = 0;       // web + network
    std::array<double, 3> rss_end_mb{};
    double fps = 0;
    std::array<double, 3> cpu_ms_per_frame{};
    double load = 0; // the machine's 1-minute load average, mean over the samples
};

double load_average() {
    double one = 0;
    std::istringstream(read_file("/proc/loadavg")) >> one;
    return one;
}

std::optional<Round> round_of(const Options& options, const std::string& executable) {
    FakeServer server;
    ProgramHome home{server.origin()};
    server.set_file("/app", soak::PAGE, "text/html; charset=utf-8");
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    soak::ChangingWindow window;
    Program program(home, {}, {}, executable);
    auto fail = [&](const std::string& what) -> std::optional<Round> {
        fmt::print(stderr, "{}:\n{}\n", what, read_file(home.cache_dir() / "tarnwick.log"));
        program.kill(SIGKILL);
        program.wait_exit(5s);
        return std::nullopt;
    };
    auto main = x11::wait_for_window(soak::PAGE_TITLE, 30s);
    if (!main || !server.wait_for_report("ready", 30s))
        return fail("the page didn't load");
    std::this_thread::sleep_for(500ms);
    soak::EngineProcesses engine;
    if (!eventually(
            [&] {
                engine = soak::engine_processes(program.pid());
                return engine.web.size() == 1 && engine.network.size() == 1;
            },
            10s))
        return fail(fmt::format("{} web and {} network processes", engine.web.size(), engine.network.size()));
    const std::array<pid_t, 3> pids = {program.pid(), engine.web.front(), engine.network.front()};
    if (auto failed = soak::share_changing_window(*main, server, home))
        return fail(*failed);
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));

    auto first = soak::latest_presented(server);
    std::vector<soak::Sample> samples;
    double load = 0;
    const auto every = std::chrono::seconds(options.every_seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(options.minutes);
    for (auto next = std::chrono::steady_clock::now(); next <= end; next += every) {
        std::this_thread::sleep_until(next);
        auto sample = soak::take_sample(pids);
        if (!sample)
            return fail("a process of the program ended");
        samples.push_back(*sample);
        load += load_average();
    }
    auto last = soak::latest_presented(server);
    program.kill(SIGKILL);
    program.wait_exit(5s);
    if (!first || !last || last->at_ms <= first->at_ms)
        return fail("the page's track presented nothing");

    Round round;
    const double frames = last->frames - first->frames;
    round.fps = frames / ((last->at_ms - first->at_ms) / 1000);
    round.load = load / double(samples.size());
    const double per_10_minutes = 600.0 / 1024;
    for (size_t i = 0; i < 3; ++i) {
        round.mb_per_10_minutes[i] =
            soak::trend_kb_per_second(samples, [i](const soak::Sample& s) { return s.rss_kb[i]; }) *
            per_10_minutes;
        round.rss_end_mb[i] = samples.back().rss_kb[i] / 1024;
        // The frames of the samples' stretch, from the page's rate over about the same stretch.
        const double seconds = samples.back().at - samples.front().at;
        round.cpu_ms_per_frame[i] =
            (samples.back().cpu_ms[i] - samples.front().cpu_ms[i]) / std::max(1.0, round.fps * seconds);
    }
    round.engine_mb_per_10_minutes =
        soak::trend_kb_per_second(
            samples, [](const soak::Sample& s) { return s.rss_kb[soak::WEB] + s.rss_kb[soak::NETWORK]; }) *
        per_10_minutes;
    return round;
}

void print_round(const std::string& program, int n, const Round& r) {
    fmt::print(stderr,
               "round {} of {}: web+network {:+.2f} MB/10 min (UI {:+.2f}, web {:+.2f}, network {:+.2f}), "
               "end {:.0f}/{:.0f}/{:.0f} MB, {:.1f} fps, load {:.1f}\n",
               n, program, r.engine_mb_per_10_minutes, r.mb_per_10_minutes[0], r.mb_per_10_minutes[1],
               r.mb_per_10_minutes[2], r.rss_end_mb[0], r.rss_end_mb[1], r.rss_end_mb[2], r.fps, r.load);
}

void print_table(const std::string& title, const std::vector<Round>& rounds, const Options& options) {
    if (rounds.empty())
        return;
    auto column = [&](auto pick) {
        std::vector<double> values;
        for (const auto& r : rounds)
            values.push_back(pick(r));
        return values;
    };
    auto row = [](const std::string& name, const std::vector<double>& values, const char* unit, int digits) {
        fmt::print("  {:<40} {:>26} {}\n", name, format_spread(values, digits), unit);
    };
    fmt::print("\n{}: {} rounds of {} min after {} s of warm-up; median [lowest-highest] over rounds\n",
               title, rounds.size(), options.minutes, options.warmup_seconds);
    row("RssAnon trend, web + network", column([](const Round& r) { return r.engine_mb_per_10_minutes; }),
        "MB/10 min", 2);
    for (size_t i = 0; i < 3; ++i)
        row(fmt::format("RssAnon trend, {} process", soak::PROCESS_NAMES[i]),
            column([i](const Round& r) { return r.mb_per_10_minutes[i]; }), "MB/10 min", 2);
    for (size_t i = 0; i < 3; ++i)
        row(fmt::format("RssAnon at the end, {} process", soak::PROCESS_NAMES[i]),
            column([i](const Round& r) { return r.rss_end_mb[i]; }), "MB", 0);
    row("frames presented per second", column([](const Round& r) { return r.fps; }), "fps", 2);
    for (size_t i = 0; i < 3; ++i)
        row(fmt::format("CPU per frame, {} process", soak::PROCESS_NAMES[i]),
            column([i](const Round& r) { return r.cpu_ms_per_frame[i]; }), "ms", 2);
    row("CPU per frame, the three", column([](const Round& r) {
            return r.cpu_ms_per_frame[0] + r.cpu_ms_per_frame[1] + r.cpu_ms_per_frame[2];
        }),
        "ms", 2);
    row("load average (1 min)", column([](const Round& r) { return r.load; }), "", 1);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        options.rounds = option_value(arg, "--rounds=", options.rounds);
        options.minutes = option_value(arg, "--minutes=", options.minutes);
        options.warmup_seconds = option_value(arg, "--warmup=", options.warmup_seconds);
        if (arg.starts_with("--program="))
            options.program = arg.substr(std::strlen("--program="));
        if (arg.starts_with("--compare="))
            options.compare.emplace_back(arg.substr(std::strlen("--compare=")));
    }
    std::vector<std::string> programs{options.program};
    programs.insert(programs.end(), options.compare.begin(), options.compare.end());
    std::vector<std::vector<Round>> rounds(programs.size());
    bool all = true;
    for (int n = 0; n < options.rounds; ++n) {
        // Each round starts with the next program, so that a load spike or a warm cache favours none.
        for (size_t turn = 0; turn < programs.size(); ++turn) {
            size_t who = (turn + size_t(n)) % programs.size();
            auto round = round_of(options, programs[who]);
            all = all && round.has_value();
            if (!round) {
                fmt::print(stderr, "round {} of {} failed\n", n + 1, programs[who]);
                continue;
            }
            print_round(programs[who], n + 1, *round);
            rounds[who].push_back(*round);
        }
    }
    fmt::print("a {}x{} window changing at 60 Hz, shared at 720p30\n", soak::WINDOW_WIDTH,
               soak::WINDOW_HEIGHT);
    for (size_t who = 0; who < programs.size(); ++who)
        print_table(programs[who], rounds[who], options);
    return all ? 0 : 1;
}
