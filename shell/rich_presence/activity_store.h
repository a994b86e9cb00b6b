#pragma once

#include "core/games/running_game.h"
#include "core/rpc/rpc_activity.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The main thread's side of rich presence: every rich-presence update and every change in the
// detected games becomes a payload for the page channel "activity", and the last payload of each
// source that still shows an activity is kept for "rpc:replay". Main thread only.
namespace tarnwick::shell {

// Socket id ("rpc-N" or "game-ID") to the last payload sent for it, in byte order of the ids.
using ActivityStore = std::map<std::string, nlohmann::json>;

// {"activity", "pid", "socketId"} for one source; a null activity clears what the page shows.
nlohmann::json activity_payload(const nlohmann::json& activity, const std::optional<std::uint32_t>& pid,
                                const std::string& socket_id);

// Keeps (or, for an update without an activity, forgets) the update and returns its payload,
// which is sent in every case.
nlohmann::json activity_event(ActivityStore& store, core::rpc::RpcActivity update);

// The payloads for a new full list of running games: clearing ones for the games that stopped, in
// key order, then one for each game not shown yet, in list order. Updates the store.
std::vector<nlohmann::json> game_activity_events(ActivityStore& store,
                                                 const std::vector<core::games::RunningGame>& games);

// The "game-" keys of `store_keys` (in their order) that are not in `current`.
std::vector<std::string> stale_game_keys(const std::vector<std::string>& store_keys,
                                         const std::vector<std::string>& current);

} // namespace tarnwick::shell
