#pragma once

#include "core/error.h"
#include "core/games/detection.h"
#include "core/games/game_index.h"
#include "core/games/process_scan.h"
#include "core/games/running_game.h"
#include "core/worker.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// The "game-detection" thread: every eight seconds it lists the processes, finds the running
// games and streaming programs, and reports changes through two callbacks.
namespace tarnwick::core::games {

struct ScannerCallbacks {
    // Every running game (newest first), in each cycle in which a game started or stopped.
    std::function<void(std::vector<RunningGame>)> games_detected;
    // The sorted names of the running streaming programs, whenever they differ from the last ones
    // sent (which start empty).
    std::function<void(std::vector<std::string>)> streamer_tools;
};

// The wait between cycles: `slices` times `slice`, cut short by a stop.
struct ScanPace {
    std::chrono::milliseconds slice{250};
    int slices = 32;
};

// What the scan thread keeps from one cycle to the next.
struct ScanState {
    ProcessScanner processes;
    RunningGames running;
    std::vector<std::string> last_tools;
    std::vector<GameMatch> matches; // this cycle's, storage reused
};

// One cycle: lists the processes, judges the new ones against `index` (which must stay the same
// across the cycles of one state), and reports changes through the callbacks. The number of
// processes listed.
std::size_t run_scan_cycle(ScanState& state, const GameIndex& index, const ScannerCallbacks& callbacks);

// The system's process table; a test may give a folder of links to chosen processes' directories.
inline const std::filesystem::path PROC_ROOT = "/proc";

// The thread's body: cycles until `stop` is set. The callbacks run on this thread and must not
// block.
void game_scan_loop(GameIndex index, const ScannerCallbacks& callbacks, const std::stop_token& stop,
                    ScanPace pace = {}, const std::filesystem::path& proc_root = PROC_ROOT);

// The scan thread, owned by whoever started it. Dropping it stops and joins the thread, which
// notices at once while it waits (or once a running cycle ends).
class GameScanner {
  public:
    GameScanner(GameScanner&&) noexcept = default;
    GameScanner& operator=(GameScanner&&) noexcept = default;

    // Asks the thread to end and waits for it. Idempotent.
    void stop();

  private:
    friend Result<GameScanner> spawn_game_scanner(GameIndex, ScannerCallbacks, ScanPace,
                                                  std::filesystem::path);
    explicit GameScanner(Worker worker) : m_worker(std::move(worker)) {}

    Worker m_worker; // dropping it stops and joins the thread
};

// Starts the thread "game-detection" with the index; its first cycle runs at once. An error
// ("game detection thread: ...") when the thread cannot be started.
Result<GameScanner> spawn_game_scanner(GameIndex index, ScannerCallbacks callbacks, ScanPace pace = {},
                                       std::filesystem::path proc_root = PROC_ROOT);

// A duration as the scan's debug line writes it: the largest of "s", "ms", "µs" and "ns" in which
// it is at least 1, with the fraction's digits as needed ("12.5ms", "3s", "870ns").
std::string format_scan_duration(std::chrono::nanoseconds duration);

} // namespace tarnwick::core::games
