// CPU of the "game-detection" thread at the shipped pace over a stretch of steady time: the
// kernel's count of the thread's time on a CPU (schedstat, in nanoseconds) after its first cycle
// and again `seconds` later, given as milliseconds a minute. The machine's own processes are the
// load; the index is empty, as matching only runs for processes that are new to the scan.
//   bench_scan_thread [seconds]
#include "core/games/game_scanner.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>

using namespace tarnwick::core::games;

// Nanoseconds on a CPU of this process's thread named `name`, or -1 without one.
static double thread_cpu_ns(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = -1;
        schedstat >> ns;
        return ns;
    }
    return -1;
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    auto scanner = spawn_game_scanner(GameIndex{}, ScannerCallbacks{});
    if (!scanner)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the first cycle reads every process
    const double begin = thread_cpu_ns("game-detection");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double end = thread_cpu_ns("game-detection");
    scanner->stop();
    fmt::print("scan thread: {:.2f} ms CPU a minute over {} s\n", (end - begin) / 1e6 * 60 / seconds,
               seconds);
}
