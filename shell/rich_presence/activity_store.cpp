/*
 * Turns rich-presence updates and running-game lists into "activity" payloads, and keeps the last
 * payload for each socket id in the store. activity_event handles one update from the server.
 * game_activity_events compares the store's "game-" keys with the new list, sends clearing
 * payloads for the games that stopped, then sends payloads for games not stored yet. Both
 * functions write the store as they go, so a game that stays in the list gets no second payload
 * until it leaves.
 */
#include "shell/rich_presence/activity_store.h"

#include <algorithm>

using nlohmann::json;

namespace tarnwick::shell {

static constexpr std::string_view GAME_PREFIX = "game-";

json activity_payload(const json& activity, const std::optional<std::uint32_t>& pid,
                      const std::string& socket_id) {
    // An absent pid becomes JSON null rather than a missing member, so every payload carries all
    // three members.
    return {{"activity", activity}, {"pid", pid ? json(*pid) : json(nullptr)}, {"socketId", socket_id}};
}

json activity_event(ActivityStore& store, core::rpc::RpcActivity update) {
    // A missing activity becomes null in the payload, and the payload is still returned so the
    // page clears that source.
    json payload = activity_payload(update.activity.value_or(nullptr), update.pid, update.socket_id);
    if (update.activity)
        store[update.socket_id] = payload;
    else
        store.erase(update.socket_id);
    return payload;
}

std::vector<std::string> stale_game_keys(const std::vector<std::string>& store_keys,
                                         const std::vector<std::string>& current) {
    std::vector<std::string> stale;
    for (const auto& key : store_keys)
        if (key.starts_with(GAME_PREFIX) && std::ranges::find(current, key) == current.end())
            stale.push_back(key);
    return stale;
}

static json game_activity(const core::games::RunningGame& game) {
    return {{"application_id", game.id},
            {"name", game.name},
            {"timestamps", {{"start", game.started_at}}},
            {"type", 0}};
}

std::vector<json> game_activity_events(ActivityStore& store,
                                       const std::vector<core::games::RunningGame>& games) {
    std::vector<std::string> keys;
    for (const auto& game : games)
        keys.push_back(std::string(GAME_PREFIX) + game.id);
    std::vector<std::string> store_keys;
    // The keys are copied first because the stale loop erases from the store while it runs. Map
    // iteration yields byte order, which is why the clearing payloads come in key order.
    for (const auto& [key, payload] : store)
        store_keys.push_back(key);

    std::vector<json> payloads;
    for (const auto& key : stale_game_keys(store_keys, keys)) {
        // The stored payload with its activity cleared: same pid, same socket id.
        auto entry = store.find(key);
        // The key came from the store just above and map keys are unique, so find always succeeds
        // here.
        json payload = std::move(entry->second);
        store.erase(entry);
        payload["activity"] = nullptr;
        payloads.push_back(std::move(payload));
    }
    for (std::size_t i = 0; i < games.size(); ++i) {
        // A game that is already stored is skipped. If one list holds the same id twice, the
        // second entry finds the first one's key and adds nothing.
        if (store.contains(keys[i]))
            continue;
        json payload = activity_payload(game_activity(games[i]), games[i].pid, keys[i]);
        store[keys[i]] = payload;
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

} // namespace tarnwick::shell
