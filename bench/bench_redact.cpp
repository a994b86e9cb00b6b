// Redaction of log lines as the logger sees them: mostly plain ASCII with some UTF-8, the odd
// token, e-mail address, secret assignment and home path.
#include "core/redact.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> make_lines(size_t count) {
    const char* templates[] = {
        "2026-12-16T06:10:15Z INFO  tarnwick_native: loading https://app.tarnwick.chat/channels/{n}/{n} "
        "in the main web view",
        "2026-12-16T06:10:16Z DEBUG tarnwick_native: settings saved to "
        "/home/alice/.config/tarnwick/native/settings.json",
        "2026-12-16T06:10:17Z WARN  tarnwick_capture: frame {n} took 41 ms to encode (1920x1080, quality 80)",
        "2026-12-16T06:10:18Z INFO  tarnwick_native: notification from Zoë «Grüße aus Köln» 日本語のテキスト "
        "clicked",
        "2026-12-16T06:10:19Z ERROR tarnwick_native: request failed: Authorization=Bearer "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.SflKxwRJSMeKKF2QT4fwpMeJf36P",
        "2026-12-16T06:10:20Z INFO  tarnwick_core::games: detected game {n} (pid {n}) at "
        "/home/alice/.local/share/Steam/steamapps/common/Game/game.x86_64",
        "2026-12-16T06:10:21Z INFO  tarnwick_native: report sent for alice.smith@example.com, status 204",
        "2026-12-16T06:10:22Z DEBUG tarnwick_capture::service: client connected from 127.0.0.1:{n} "
        "ticket=4f9a2c1d8e7b6a5f path=/stream",
        "2026-12-16T06:10:23Z TRACE tarnwick_native: page message {\"type\":\"zoom\",\"value\":1.25} "
        "from https://app.tarnwick.chat/app",
        "2026-12-16T06:10:24Z INFO  tarnwick_native: rich presence on /run/user/1000/discord-ipc-0, "
        "{n} clients",
    };
    std::mt19937 random(42);
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line = templates[random() % std::size(templates)];
        for (size_t at; (at = line.find("{n}")) != std::string::npos;)
            line.replace(at, 3, std::to_string(random() % 100000000));
        lines.push_back(std::move(line));
    }
    return lines;
}

void BM_RedactLogLines(benchmark::State& state) {
    ::setenv("HOME", "/home/alice", 1);
    const auto lines = make_lines(4096);
    size_t bytes = 0;
    for (const auto& line : lines)
        bytes += line.size();
    for (auto _ : state) {
        for (const auto& line : lines)
            benchmark::DoNotOptimize(tarnwick::core::redact(line));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactLogLines);

// One large text (a report's details): the per-call costs vanish and the scan alone shows.
void BM_RedactLargeText(benchmark::State& state) {
    ::setenv("HOME", "/home/alice", 1);
    std::string text;
    for (const auto& line : make_lines(4096))
        text += line + "\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(tarnwick::core::redact(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactLargeText);

} // namespace

BENCHMARK_MAIN();
