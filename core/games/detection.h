#pragma once

#include "core/games/game_index.h"
#include "core/games/running_game.h"
#include "core/games/scanned_process.h"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Which games run, across scan cycles. A game is reported stopped only after two cycles in a row
// without a process of it, so a restart or a missed process does not make it flicker.
namespace tarnwick::core::games {

struct TrackedGame {
    RunningGame game;
    std::uint8_t misses = 0; // cycles in a row without a match
};

// By game id; owned by the scan thread.
using RunningGames = std::unordered_map<std::string, TrackedGame>;

struct GameChanges {
    std::vector<RunningGame> started_games;
    std::vector<GameInfo> stopped_games;

    bool empty() const { return started_games.empty() && stopped_games.empty(); }
};

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_time_ms();

// A process recognised as the index's game `game`.
struct GameMatch {
    std::uint32_t game = 0;
    std::uint32_t pid = 0;
};

// One cycle: matches `processes` (a game keeps the first process that matched it), adds the new
// games with `now_ms` as their start, and removes those missing for the second cycle in a row.
GameChanges detect_games(RunningGames& running, const GameIndex& index,
                         const std::vector<ScannedProcess>& processes, std::uint64_t now_ms = unix_time_ms());
// The same cycle over processes already matched, in process order.
GameChanges detect_games(RunningGames& running, const GameIndex& index, std::span<const GameMatch> matches,
                         std::uint64_t now_ms = unix_time_ms());

// The game and the streaming program that `process` is, when it is one.
ProcessVerdict judge_process(const GameIndex& index, const ScannedProcess& process);

// The ids of `running` that are not in `matched`.
std::vector<std::string> stopped_game_ids(const RunningGames& running,
                                          const std::unordered_set<std::string>& matched);

// Every running game, the most recently started first (ties keep the table's order).
std::vector<RunningGame> running_games_newest_first(const RunningGames& running);

} // namespace tarnwick::core::games
