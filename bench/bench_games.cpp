// Game detection: the index built from a large list, the first scan cycle (every process read),
// and a steady cycle (nothing new to read) timed side by side with `ps -e -o pid,args` over the
// same processes, in alternating rounds.
#include "core/games/game_index.h"
#include "core/games/game_scanner.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <set>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tarnwick::core::games;

namespace {

// The list has 20000 games, and 500 sleeping processes stay alive for the scan benchmarks.
constexpr int GAMES = 20000;
constexpr int LIVE_PROCESSES = 500;

// This builds the list's JSON text. Each game gets a win32 path, a Linux name, and a '>'-prefixed
// win32 name with arguments. The ids and names embed i, so no two games collide.
std::string big_list_text() {
    std::string text = "[";
    for (int i = 0; i < GAMES; ++i) {
        if (i)
            text += ",";
        text += fmt::format(
            R"({{"id":"{}","name":"Game number {}","icon_hash":"{:032x}","executables":[)"
            R"({{"name":"game{}/bin/Game{}.exe","os":"win32","is_launcher":false}},)"
            R"({{"name":"game{}_x64","os":"linux","is_launcher":false}},)"
            R"({{"name":">Game{}Launcher.exe","os":"win32","is_launcher":false,"arguments":"-play"}}]}})",
            1000000000000000000ull + i, i, i * 2654435761u, i, i, i, i);
    }
    return text + "]";
}

// The list is parsed once and shared. Aborting on a failed parse means no benchmark ever runs
// without the list.
const GamesList& big_list() {
    static GamesList list = [] {
        auto parsed = parse_games_list(big_list_text());
        if (!parsed)
            std::abort();
        return std::move(*parsed);
    }();
    return list;
}

const GameIndex& big_index() {
    // This index is built once for Linux and shared by the scan benchmarks. BM_BuildIndex builds
    // its own copies.
    static GameIndex index = build_game_index(big_list(), TargetOs::Linux).index;
    return index;
}

// posix_spawnp searches PATH for argv[0]. argv points into arguments, which is held by value until
// the spawn returns. When out_fd is given, the child's stdout is dup2'd onto it. A failed spawn
// aborts.
pid_t spawn(std::vector<std::string> arguments, int out_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Idle processes that live while the benchmarks run.
class LiveProcesses {
  public:
    // Each process sleeps 100000 s, so it lives as long as any run does.
    explicit LiveProcesses(int count) {
        for (int i = 0; i < count; ++i)
            m_pids.push_back(spawn({"sleep", "100000"}));
    }
    // Every process is killed first and then reaped, so no wait blocks on a sleep and no zombie is
    // left behind.
    ~LiveProcesses() {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> m_pids;
};

LiveProcesses& live_processes() {
    // Being static, the processes start on first use and are killed when the program exits.
    static LiveProcesses processes(LIVE_PROCESSES);
    return processes;
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The seconds and nanoseconds of this thread's CPU clock are converted to milliseconds.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One cycle as the scan thread runs it.
std::size_t run_cycle(ScanState& state) {
    // The callbacks only consume the results. They are static, so they are built once.
    static const ScannerCallbacks callbacks{
        .games_detected = [](std::vector<RunningGame> games) { benchmark::DoNotOptimize(games); },
        .streamer_tools = [](std::vector<std::string> tools) { benchmark::DoNotOptimize(tools); },
    };
    return run_scan_cycle(state, big_index(), callbacks);
}

// CPU time (user and system) of one `ps -e -o pid,args` writing to /dev/null.
double ps_cpu_ms(int dev_null) {
    // ps writes to dev_null. wait4 returns the child's resource usage, which is summed as user
    // plus system time.
    pid_t pid = spawn({"ps", "-e", "-o", "pid,args"}, dev_null);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Spread {
    double median, low, high; // median, 10th and 90th percentile
};

// Each percentile takes the sorted value at index q·(n−1), truncated. With 40 values, the median
// is index 19, p10 is index 3 and p90 is index 35.
Spread spread_of(std::vector<double> values) {
    std::ranges::sort(values);
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

void BM_ParseList(benchmark::State& state) {
    const std::string text = big_list_text();
    for (auto _ : state) {
        auto list = parse_games_list(text);
        benchmark::DoNotOptimize(list);
    }
    state.counters["list_MiB"] = text.size() / 1048576.0;
}
BENCHMARK(BM_ParseList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BuildIndex(benchmark::State& state) {
    const GamesList& list = big_list();
    std::size_t heap_bytes = 0;
    for (auto _ : state) {
        // uordblks is the number of bytes malloc has in use. It is read again while built is still
        // alive, so the difference is the index's heap before its scope frees it.
        const std::size_t before = ::mallinfo2().uordblks;
        {
            auto built = build_game_index(list, TargetOs::Linux);
            heap_bytes = ::mallinfo2().uordblks - before;
            benchmark::DoNotOptimize(built);
        }
    }
    state.counters["index_MiB"] = heap_bytes / 1048576.0;
    state.counters["keys"] = static_cast<double>(big_index().key_count());
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FirstCycle(benchmark::State& state) {
    // The processes and the index are created before timing, so their one-time cost stays out of
    // the first iteration.
    live_processes();
    (void)big_index();
    std::size_t processes = 0;
    for (auto _ : state) {
        // A fresh ScanState each iteration means every process is read as if it were new.
        ScanState scan;
        processes = run_cycle(scan);
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond);

void BM_SteadyCycle(benchmark::State& state) {
    live_processes();
    (void)big_index();
    // One untimed cycle fills the state, so each timed cycle finds nothing new to read.
    ScanState scan;
    std::size_t processes = run_cycle(scan);
    for (auto _ : state)
        processes = run_cycle(scan);
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_SteadyCycle)->Unit(benchmark::kMicrosecond);

// A steady refresh of the process list alone: with nothing started or ended it mostly reads two
// small files and each process's executable link instead of listing /proc, and lists once every
// MAX_SKIPPED_LISTINGS + 1 refreshes.
void BM_SteadyListing(benchmark::State& state) {
    live_processes();
    tarnwick::core::proc::ProcessList list;
    // The first refresh is untimed, so the timed ones are all steady refreshes.
    list.refresh();
    for (auto _ : state) {
        list.refresh();
        benchmark::DoNotOptimize(list.entries().data());
    }
    state.counters["processes"] = static_cast<double>(list.entries().size());
}
BENCHMARK(BM_SteadyListing)->Unit(benchmark::kMicrosecond);

// Steady cycles and ps, one of each per round.
void BM_SteadyCycleVersusPs(benchmark::State& state) {
    live_processes();
    (void)big_index();
    // O_CLOEXEC keeps the descriptor out of children in general. dup2 gives ps a copy that stays
    // open across exec, so ps still writes to /dev/null.
    int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ScanState scan;
    std::size_t processes = run_cycle(scan);
    std::vector<double> cycle_ms, ps_ms;
    for (auto _ : state) {
        // There are 40 rounds in one iteration, because the registration sets Iterations(1). Each
        // round times a cycle and a ps back to back, so both see the same machine state.
        for (int round = 0; round < 40; ++round) {
            const double begin = thread_cpu_ms();
            processes = run_cycle(scan);
            cycle_ms.push_back(thread_cpu_ms() - begin);
            ps_ms.push_back(ps_cpu_ms(dev_null));
        }
    }
    ::close(dev_null);
    auto cycle = spread_of(cycle_ms), ps = spread_of(ps_ms);
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["cycle_cpu_ms_median"] = cycle.median;
    state.counters["cycle_cpu_ms_p10"] = cycle.low;
    state.counters["cycle_cpu_ms_p90"] = cycle.high;
    state.counters["ps_cpu_ms_median"] = ps.median;
    state.counters["ps_cpu_ms_p10"] = ps.low;
    state.counters["ps_cpu_ms_p90"] = ps.high;
    // This is the ratio of the two medians: how many steady cycles fit in the CPU time of one ps.
    state.counters["ps_over_cycle"] = ps.median / cycle.median;
}
BENCHMARK(BM_SteadyCycleVersusPs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cycles as the thread runs them, 8 s apart, with whatever the machine does meanwhile: caches are
// cold and the processes started since the last cycle are read. CPU time of the cycle's thread.
void BM_PacedCycle(benchmark::State& state) {
    (void)big_index();
    // One untimed cycle reads every process, so later cycles only read what appeared meanwhile.
    ScanState scan;
    run_cycle(scan);
    std::vector<double> cycle_ms, new_processes;
    for (auto _ : state) {
        // There are six iterations 8 s apart, so the benchmark takes about 48 s of mostly sleep.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        // The (pid, serial) pairs are recorded before the cycle. A process counts as new if its
        // pair was not among them.
        std::set<std::pair<std::uint32_t, std::uint64_t>> before;
        for (const auto& known : scan.processes.known)
            before.emplace(known.scanned.pid, known.serial);
        const double begin = thread_cpu_ms();
        run_cycle(scan);
        cycle_ms.push_back(thread_cpu_ms() - begin);
        new_processes.push_back(
            static_cast<double>(std::ranges::count_if(scan.processes.known, [&](const auto& known) {
                return !before.contains({known.scanned.pid, known.serial});
            })));
    }
    state.counters["new_processes_median"] = spread_of(new_processes).median;
    auto cycle = spread_of(cycle_ms);
    state.counters["cycle_cpu_ms_median"] = cycle.median;
    state.counters["cycle_cpu_ms_p10"] = cycle.low;
    state.counters["cycle_cpu_ms_p90"] = cycle.high;
}
BENCHMARK(BM_PacedCycle)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
