/*
 * Tracks which games are running from one process scan to the next. The process overload matches
 * each process with match_game and hands the matches, in order, to the span overload. That
 * overload updates the RunningGames table and reports games that started and games that stopped. A
 * stop is reported only on a game's second cycle in a row without a match.
 */
#include "core/games/detection.h"

#include "core/games/streaming_tools.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::core::games {

std::uint64_t unix_time_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock before the epoch gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> stopped_game_ids(const RunningGames& running,
                                          const std::unordered_set<std::string>& matched) {
    std::vector<std::string> ids;
    for (const auto& [id, tracked] : running) {
        if (!matched.contains(id))
            ids.push_back(id);
    }
    return ids;
}

GameChanges detect_games(RunningGames& running, const GameIndex& index,
                         const std::vector<ScannedProcess>& processes, std::uint64_t now_ms) {
    std::vector<GameMatch> matches;
    for (const auto& process : processes)
        if (auto game = match_game(index, process))
            matches.push_back(GameMatch{*game, process.pid});
    return detect_games(running, index, matches, now_ms);
}

ProcessVerdict judge_process(const GameIndex& index, const ScannedProcess& process) {
    return {match_game(index, process), streaming_tool_name(process)};
}

GameChanges detect_games(RunningGames& running, const GameIndex& index, std::span<const GameMatch> matches,
                         std::uint64_t now_ms) {
    GameChanges changes;
    std::unordered_set<std::string> matched;
    for (const auto& match : matches) {
        const std::string id(index.game_id(match.game));
        // Later matches of a game already seen this cycle are skipped, so the first process's pid
        // is the one kept.
        if (!matched.insert(id).second)
            continue;
        if (auto found = running.find(id); found != running.end()) {
            // A game seen again resets its miss count. Its start time and pid from the first
            // sighting stay unchanged.
            found->second.misses = 0;
            continue;
        }
        GameInfo game = index.game_info(match.game);
        RunningGame started{std::move(game.id), std::move(game.name), std::move(game.icon_hash), now_ms,
                            match.pid};
        running.emplace(started.id, TrackedGame{started, 0});
        changes.started_games.push_back(std::move(started));
    }
    // The ids are copied out first, because erasing while iterating `running` would invalidate the
    // loop.
    for (const auto& id : stopped_game_ids(running, matched)) {
        auto found = running.find(id);
        // The first miss raises the count to 1 and keeps the game. The second raises it to 2,
        // reports the game as stopped and erases it.
        if (++found->second.misses < 2)
            continue;
        const RunningGame& game = found->second.game;
        changes.stopped_games.push_back(GameInfo{game.id, game.name, game.icon_hash});
        running.erase(found);
    }
    return changes;
}

std::vector<RunningGame> running_games_newest_first(const RunningGames& running) {
    std::vector<RunningGame> games;
    games.reserve(running.size());
    for (const auto& [id, tracked] : running)
        games.push_back(tracked.game);
    // Sorted by started_at, largest first. Ties keep the unordered_map's iteration order, which is
    // not a sorted order.
    std::ranges::stable_sort(games, std::greater<>{}, &RunningGame::started_at);
    return games;
}

} // namespace tarnwick::core::games
