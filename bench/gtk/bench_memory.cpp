// Memory of the program's whole process tree (UI, network and web processes) against a bare
// WebKitGTK window's, loading the same loopback page, in alternating rounds. Measured once the
// page reported itself loaded (plus a short settle), and with --idle=S again after S seconds of
// nothing happening, with the CPU time each tree used over that idle stretch and the wake-ups
// (voluntary context switches) of each thread. Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_memory [--rounds=N] [--idle=S] [--settle=S]
// --smaps=DIR keeps each process's /proc/<pid>/smaps at load there, to see where the memory is;
// --env=NAME=VALUE (repeatable) adds to the program's environment, for experiments;
// --program=PATH runs another build of the program (a copy kept from before a change).
// Idle CPU is the sum of the threads' run times (nanoseconds, from schedstat); a thread that ends
// within the stretch takes its time with it, so the ended threads are counted and shown.
#include "bench/gtk/process_tree.h"
#include "bench/gtk/rounds.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <set>
#include <unistd.h>

using namespace tarnwick::testing;
using tarnwick::bench::format_spread;
using tarnwick::bench::option_value;
using tarnwick::bench::process_tree;

namespace {

enum class Role { Ui, Network, Web, Other };
constexpr const char* ROLE_NAMES[] = {"UI", "network", "web", "other"};

std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

Role role_of(pid_t pid, pid_t root) {
    if (pid == root)
        return Role::Ui;
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.find("WebKitNetworkProcess") != std::string::npos)
        return Role::Network;
    if (command.find("WebKitWebProcess") != std::string::npos)
        return Role::Web;
    return Role::Other;
}

// Kilobytes of one smaps_rollup field ("Pss", "Anonymous").
double rollup_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stod(line.substr(field.size() + 1));
    return 0;
}

struct ThreadUse {
    std::string name; // process role and thread name: "web/JavaScriptCoreGC"
    size_t role = 0;
    long wakeups = 0; // voluntary context switches
    double cpu_ms = 0;
};

// What each thread of the tree under `root` has used so far, by thread id.
std::map<pid_t, ThreadUse> thread_use(pid_t root) {
    std::map<pid_t, ThreadUse> threads;
    for (pid_t pid : process_tree(root)) {
        std::error_code error;
        const size_t role_index = size_t(role_of(pid, root));
        const char* role = ROLE_NAMES[role_index];
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            auto& thread = threads[std::stoi(task.path().filename())];
            thread.name = fmt::format("{}/{}", role, first_line(task.path() / "comm"));
            thread.role = role_index;
            thread.cpu_ms = tarnwick::bench::run_time_ms(task.path() / "schedstat");
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("voluntary_ctxt_switches:"))
                    thread.wakeups = std::stol(line.substr(std::strlen("voluntary_ctxt_switches:")));
        }
    }
    return threads;
}

struct Snapshot {
    double pss[4] = {}, anon[4] = {};
    double total_pss() const { return pss[0] + pss[1] + pss[2] + pss[3]; }
    double total_anon() const { return anon[0] + anon[1] + anon[2] + anon[3]; }
};

Snapshot snapshot(pid_t root) {
    Snapshot s;
    for (pid_t pid : process_tree(root)) {
        auto role = size_t(role_of(pid, root));
        s.pss[role] += rollup_kb(pid, "Pss") / 1024;
        s.anon[role] += rollup_kb(pid, "Anonymous") / 1024;
    }
    return s;
}

struct Options {
    int rounds = 5;
    int idle_seconds = 0;
    int settle_seconds = 2;
    std::filesystem::path smaps_dir;
    std::map<std::string, std::string> program_env; // --env=NAME=VALUE, for the program only
    std::string program = TARNWICK_TEST_PROGRAM;
};

void keep_smaps(pid_t root, const std::filesystem::path& dir, const std::string& label) {
    std::filesystem::create_directories(dir);
    for (pid_t pid : process_tree(root))
        write_file(dir / fmt::format("{}-{}-{}.smaps", label, ROLE_NAMES[size_t(role_of(pid, root))], pid),
                   read_file("/proc/" + std::to_string(pid) + "/smaps"));
}

// What the rounds measured, for one of the two programs.
struct Series {
    std::vector<double> pss[2][5], anon[2][5]; // [at load, after idle][role..., total]
    std::vector<double> idle_cpu_ms[5];
    std::vector<double> ended_threads; // threads that ended within the idle stretch
    // Per process/thread name, over the idle stretch.
    std::map<std::string, std::vector<double>> wakeups, thread_cpu_ms;

    void add(int when, const Snapshot& s) {
        for (size_t r = 0; r < 4; ++r) {
            pss[when][r].push_back(s.pss[r]);
            anon[when][r].push_back(s.anon[r]);
        }
        pss[when][4].push_back(s.total_pss());
        anon[when][4].push_back(s.total_anon());
    }
};

FakeServer& server() {
    static FakeServer instance;
    return instance;
}

bool measure(const std::string& executable, std::vector<std::string> args, const Options& options,
             Series& series, std::map<std::string, std::string> env = {}) {
    ProgramHome home(server().origin());
    size_t before = server().count([](const RecordedRequest& r) { return r.path == "/report"; });
    Program program(home, std::move(args), std::move(env), executable);
    auto loaded = server().wait_for(
        [&, seen = size_t(0)](const RecordedRequest& r) mutable {
            return r.path == "/report" && ++seen > before && r.at >= program.started_at &&
                   r.body.find("\"loaded\"") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!loaded) {
        fmt::print(stderr, "{} never reported the page loaded:\n{}\n", executable, program.log());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
    Snapshot at_load = snapshot(program.pid());
    series.add(0, at_load);
    if (!options.smaps_dir.empty())
        keep_smaps(program.pid(), options.smaps_dir, std::filesystem::path(executable).filename());
    if (options.idle_seconds > 0) {
        auto threads_before = thread_use(program.pid());
        std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
        auto threads_after = thread_use(program.pid());
        Snapshot idle = snapshot(program.pid());
        series.add(1, idle);
        // Threads that ended within the stretch are not counted; new ones count from zero.
        double role_cpu[5] = {};
        std::map<std::string, std::pair<double, double>> by_name;
        for (auto& [tid, thread] : threads_after) {
            auto before = threads_before.find(tid);
            bool is_new = before == threads_before.end();
            auto& [wakeups, cpu] = by_name[thread.name];
            const double used = thread.cpu_ms - (is_new ? 0 : before->second.cpu_ms);
            wakeups += double(thread.wakeups - (is_new ? 0 : before->second.wakeups));
            cpu += used;
            role_cpu[thread.role] += used;
            role_cpu[4] += used;
        }
        for (size_t r = 0; r < 5; ++r)
            series.idle_cpu_ms[r].push_back(role_cpu[r]);
        series.ended_threads.push_back(double(std::ranges::count_if(
            threads_before, [&](const auto& item) { return !threads_after.contains(item.first); })));
        for (auto& [name, use] : by_name) {
            series.wakeups[name].push_back(use.first);
            series.thread_cpu_ms[name].push_back(use.second);
        }
    }
    program.kill(SIGKILL);
    program.wait_exit(std::chrono::seconds(5));
    return true;
}

void print_table(const char* title, std::vector<double> (&bare)[5], std::vector<double> (&ours)[5]) {
    fmt::print("\n{}, median [lowest-highest]\n", title);
    fmt::print("  {:<8} {:>28} {:>28}\n", "process", "bare window", "program");
    for (size_t r = 0; r < 5; ++r) {
        if (r == size_t(Role::Other) && bare[r].size() && ours[r].size() &&
            *std::max_element(bare[r].begin(), bare[r].end()) == 0 &&
            *std::max_element(ours[r].begin(), ours[r].end()) == 0)
            continue;
        fmt::print("  {:<8} {:>28} {:>28}\n", r == 4 ? "total" : ROLE_NAMES[r], format_spread(bare[r]),
                   format_spread(ours[r]));
    }
}

void print_threads(const char* title, const Series& series) {
    fmt::print("\n{}: per thread over the idle stretch, median [lowest-highest]; threads ended: {}\n", title,
               format_spread(series.ended_threads, 0));
    fmt::print("  {:<32} {:>20} {:>24}\n", "process/thread", "wake-ups", "CPU ms");
    for (const auto& [name, counts] : series.wakeups)
        fmt::print("  {:<32} {:>20} {:>24}\n", name, format_spread(counts, 0),
                   format_spread(series.thread_cpu_ms.at(name), 1));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        options.rounds = option_value(arg, "--rounds=", options.rounds);
        options.idle_seconds = option_value(arg, "--idle=", options.idle_seconds);
        options.settle_seconds = option_value(arg, "--settle=", options.settle_seconds);
        if (arg.starts_with("--program="))
            options.program = arg.substr(std::strlen("--program="));
        if (arg.starts_with("--smaps="))
            options.smaps_dir = arg.substr(std::strlen("--smaps="));
        if (arg.starts_with("--env=")) {
            std::string pair(arg.substr(std::strlen("--env=")));
            auto equals = pair.find('=');
            options.program_env[pair.substr(0, equals)] =
                equals == std::string::npos ? "" : pair.substr(equals + 1);
        }
    }
    const std::string url = server().origin() + "/app";
    Series bare, ours;
    for (int round = 0; round < options.rounds; ++round) {
        // Alternating order, so a load spike or a warm cache favours neither.
        bool bare_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool ok = (turn == 0) == bare_first
                          ? measure(BARE_WEBVIEW_PROGRAM, {url}, options, bare)
                          : measure(options.program, {}, options, ours, options.program_env);
            if (!ok)
                return 1;
        }
    }
    fmt::print("{} rounds, {} s settle after the page loaded\n", options.rounds, options.settle_seconds);
    print_table("PSS at load, MB", bare.pss[0], ours.pss[0]);
    print_table("anonymous at load, MB", bare.anon[0], ours.anon[0]);
    if (options.idle_seconds > 0) {
        auto idle = fmt::format("after {} s idle", options.idle_seconds);
        print_table(("PSS " + idle + ", MB").c_str(), bare.pss[1], ours.pss[1]);
        print_table(("anonymous " + idle + ", MB").c_str(), bare.anon[1], ours.anon[1]);
        print_table(("CPU time over " + idle.substr(6) + ", ms").c_str(), bare.idle_cpu_ms, ours.idle_cpu_ms);
        std::vector<double> added[5];
        for (size_t r = 0; r < 5; ++r)
            for (size_t i = 0; i < std::min(bare.idle_cpu_ms[r].size(), ours.idle_cpu_ms[r].size()); ++i)
                added[r].push_back(ours.idle_cpu_ms[r][i] - bare.idle_cpu_ms[r][i]);
        fmt::print("  program minus bare window, per round: UI {}, web {}, total {}\n",
                   format_spread(added[0]), format_spread(added[2]), format_spread(added[4]));
        print_threads("bare window", bare);
        print_threads("program", ours);
    }
    return 0;
}
