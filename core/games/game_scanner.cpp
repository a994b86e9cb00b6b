/*
 * Runs game detection on its own thread: each cycle refreshes the process list, judges only the
 * processes not judged before, and reports game starts and stops and changes in streaming programs
 * through the callbacks. ScanState carries the processes, the running games and the last tool list
 * from one cycle to the next. A Worker owns the thread, and a stop cuts the wait between cycles
 * short.
 */
#include "core/games/game_scanner.h"

#include "core/games/streaming_tools.h"
#include "core/log.h"
#include "core/worker.h"

namespace tarnwick::core::games {

static constexpr std::string_view LOG_TARGET = "tarnwick_core::games";

std::string format_scan_duration(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    struct Unit {
        std::uint64_t size;
        int digits;
        std::string_view name;
    };
    // Units go from largest down, so the first one the value reaches wins: 12,500,000 ns is below
    // 1,000,000,000 but reaches 1,000,000, which gives 12 and a rest of 500000.
    for (Unit unit : {Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"}, Unit{1'000, 3, "µs"}}) {
        if (ns < unit.size)
            continue;
        std::string text = std::to_string(ns / unit.size);
        if (std::uint64_t rest = ns % unit.size; rest != 0) {
            // Zero-padding to the unit's digit count keeps the place value: 1,050 ns gives a rest
            // of 50, written "050", so "1.05µs". Trailing zeros are then cut, so "500000" becomes
            // "5".
            std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += "." + fraction;
        }
        return text + std::string(unit.name);
    }
    return std::to_string(ns) + "ns";
}

std::size_t run_scan_cycle(ScanState& state, const GameIndex& index, const ScannerCallbacks& callbacks) {
    refresh_processes(state.processes);
    state.matches.clear();
    std::vector<std::string> tools; // stays unallocated while no streaming program runs
    for (auto& known : state.processes.known) {
        // A kept process arrives with its verdict, so each process is judged once in its life.
        if (!known.verdict)
            known.verdict = judge_process(index, known.scanned);
        if (known.verdict->game)
            state.matches.push_back(GameMatch{*known.verdict->game, known.scanned.pid});
        if (known.verdict->streaming_tool)
            tools.emplace_back(*known.verdict->streaming_tool);
    }
    // The full newest-first list is sent only when detect_games reports a change.
    if (!detect_games(state.running, index, state.matches).empty() && callbacks.games_detected)
        callbacks.games_detected(running_games_newest_first(state.running));
    if (auto changed = changed_streamer_tools(state.last_tools, std::move(tools));
        changed && callbacks.streamer_tools)
        callbacks.streamer_tools(std::move(*changed));
    return state.processes.known.size();
}

void game_scan_loop(GameIndex index, const ScannerCallbacks& callbacks, const std::stop_token& stop,
                    ScanPace pace, const std::filesystem::path& proc_root) {
    ScanState state{.processes = {.processes = proc::ProcessList(proc_root)}};
    while (!stop.stop_requested()) {
        const auto started = std::chrono::steady_clock::now();
        const std::size_t processes = run_scan_cycle(state, index, callbacks);
        TW_DEBUG(LOG_TARGET, "game scan of {} programs took {}", processes,
                 format_scan_duration(std::chrono::steady_clock::now() - started));
        // One wait that a stop cuts short, not a wake-up every slice: an idle desktop shouldn't
        // see this thread between cycles.
        sleep_for(pace.slice * pace.slices, stop);
    }
}

void GameScanner::stop() {
    m_worker.stop();
}

Result<GameScanner> spawn_game_scanner(GameIndex index, ScannerCallbacks callbacks, ScanPace pace,
                                       std::filesystem::path proc_root) {
    // The lambda is mutable so that it can move its captured index into game_scan_loop, which
    // leaves the thread owning the index.
    auto worker =
        Worker::start("game-detection", [index = std::move(index), callbacks = std::move(callbacks), pace,
                                         proc_root = std::move(proc_root)](std::stop_token stop) mutable {
            game_scan_loop(std::move(index), callbacks, stop, pace, proc_root);
        });
    if (!worker)
        return make_error("game detection thread: {}", worker.error().message);
    return GameScanner(std::move(*worker));
}

} // namespace tarnwick::core::games
