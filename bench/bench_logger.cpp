// Logging to the file on one thread: formatting, redaction, the size check and the unbuffered
// append, through the logging facade as the program logs.
#include "core/file_logger.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

using namespace tarnwick::core;

static void BM_LogLineToFile(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("cannot create a temporary directory");
        return;
    }
    const std::filesystem::path cache = pattern;
    auto reporter = new_reporter(cache, "http://127.0.0.1:9", "3.0.0");
    auto logger = std::make_shared<FileLogger>(cache, reporter, ConsoleOnly::No, log::Level::Info);
    log::set_sink(logger, log::Level::Info);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    int64_t n = 0;
    for (auto _ : state) {
        TW_INFO("tarnwick_core::games", "detected game {} (pid {}) at {}/.local/share/games/bin/game.x86_64",
                "Example Quest", n, home);
        ++n;
    }
    state.SetItemsProcessed(n);
    log::set_sink(nullptr, log::Level::Off);
    std::filesystem::remove_all(cache);
}
BENCHMARK(BM_LogLineToFile);

BENCHMARK_MAIN();
