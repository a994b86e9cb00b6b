/*
 * Tests ActivityStore together with activity_event, game_activity_events and stale_game_keys,
 * which turn rich presence updates and running game lists into payloads of activity, pid and
 * socketId. The store is keyed by socket id, with games under "game-" plus their id. Rich presence
 * updates keep the last payload for each connection, and a missing activity is sent but leaves no
 * entry. Game lists send each game once and send a clearing payload when it goes. Iteration order
 * is the byte order of the keys.
 */
#include "shell/rich_presence/activity_store.h"

#include <gtest/gtest.h>

using namespace tarnwick::shell;
using nlohmann::json;
using tarnwick::core::games::RunningGame;
using tarnwick::core::rpc::RpcActivity;

// Builds an update with a fixed application id; pid and activity may each be absent, and both
// appear as null in the payload.
static RpcActivity update(std::string socket_id, std::optional<std::uint32_t> pid,
                          std::optional<json> activity) {
    return {std::move(socket_id), "123456789012345678", pid, std::move(activity)};
}

// Lists the keys in the store's own iteration order, which the tests compare to check both
// contents and order.
static std::vector<std::string> keys(const ActivityStore& store) {
    std::vector<std::string> out;
    for (const auto& [key, payload] : store)
        out.push_back(key);
    return out;
}

TEST(ActivityEvent, KeepsTheLastActivityOfEachConnection) {
    ActivityStore store;
    json first = {{"application_id", "1"}, {"type", 0}, {"state", "a"}};
    json second = {{"application_id", "1"}, {"type", 0}, {"state", "b"}};
    EXPECT_EQ(activity_event(store, update("rpc-1", 5, first)),
              json({{"activity", first}, {"pid", 5}, {"socketId", "rpc-1"}}));
    json payload = activity_event(store, update("rpc-1", 5, second));
    // Comparing the dumped text pins the exact output, including the alphabetical key order of
    // nlohmann json objects.
    EXPECT_EQ(payload.dump(),
              R"({"activity":{"application_id":"1","state":"b","type":0},"pid":5,"socketId":"rpc-1"})");
    ASSERT_EQ(keys(store), std::vector<std::string>{"rpc-1"});
    EXPECT_EQ(store["rpc-1"], payload);
}

TEST(ActivityEvent, AnUpdateWithoutActivityIsSentAndForgotten) {
    ActivityStore store;
    // A connection that never showed one.
    EXPECT_EQ(activity_event(store, update("rpc-3", std::nullopt, std::nullopt)),
              json({{"activity", nullptr}, {"pid", nullptr}, {"socketId", "rpc-3"}}));
    // An update with no activity still yields a payload but never creates an entry.
    EXPECT_TRUE(store.empty());
    // The clearing update after a disconnect.
    activity_event(store, update("rpc-4", 77, json{{"type", 0}}));
    EXPECT_EQ(activity_event(store, update("rpc-4", 77, std::nullopt)),
              json({{"activity", nullptr}, {"pid", 77}, {"socketId", "rpc-4"}}));
    EXPECT_TRUE(store.empty());
}

// The name is derived from the pid, so a game started again with a new pid shows as a new name.
static RunningGame game(std::string id, std::uint32_t pid, std::uint64_t started_at = 1765000000000) {
    return {std::move(id), "Game " + std::to_string(pid), std::string("iconhash"), started_at, pid};
}

TEST(GameActivityEvents, GamesAreSentOnceAndClearedWhenGone) {
    ActivityStore store;
    auto started = game_activity_events(store, {game("42", 100)});
    ASSERT_EQ(started.size(), 1u);
    // socketId is "game-" plus the game id and application_id is the id itself; the icon hash does
    // not appear in the payload.
    EXPECT_EQ(started[0].dump(), R"({"activity":{"application_id":"42","name":"Game 100","timestamps":)"
                                 R"({"start":1765000000000},"type":0},"pid":100,"socketId":"game-42"})");

    EXPECT_TRUE(game_activity_events(store, {game("42", 100)}).empty()) << "a running game is sent only once";

    auto stopped = game_activity_events(store, {});
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0], json({{"activity", nullptr}, {"pid", 100}, {"socketId", "game-42"}}));
    EXPECT_TRUE(store.empty());

    // After the clearing payload the same id counts as new again and is sent with its new start
    // time.
    auto again = game_activity_events(store, {game("42", 101, 1765000009000)});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["activity"]["timestamps"]["start"], 1765000009000u);
}

TEST(GameActivityEvents, ClearingPayloadsComeFirstInKeyOrder) {
    ActivityStore store;
    game_activity_events(store, {game("b", 2), game("a", 1)});
    // Clearing payloads for a and b come first in key order, then the new games in list order z,
    // y, with the repeated z sent once.
    auto events = game_activity_events(store, {game("z", 9), game("y", 8), game("z", 9)});
    std::vector<std::string> order;
    for (const auto& payload : events)
        order.push_back(payload["socketId"].get<std::string>() +
                        (payload["activity"].is_null() ? " off" : " on"));
    EXPECT_EQ(order, (std::vector<std::string>{"game-a off", "game-b off", "game-z on", "game-y on"}));
}

TEST(GameActivityEvents, LeaveRichPresenceEntriesAlone) {
    ActivityStore store;
    activity_event(store, update("rpc-1", 5, json{{"type", 0}}));
    game_activity_events(store, {game("7", 70)});
    game_activity_events(store, {});
    // Game list changes never remove rich presence entries such as rpc-1.
    EXPECT_EQ(keys(store), std::vector<std::string>{"rpc-1"});
    activity_event(store, update("rpc-1", 5, std::nullopt));
    game_activity_events(store, {game("7", 70)});
    // Clearing a connection that has no entry leaves the store unchanged.
    activity_event(store, update("rpc-2", 5, std::nullopt));
    EXPECT_EQ(keys(store), std::vector<std::string>{"game-7"});
}

TEST(ActivityStore, ReplayOrderIsTheByteOrderOfTheIds) {
    ActivityStore store;
    activity_event(store, update("rpc-2", 1, json{{"type", 0}}));
    activity_event(store, update("rpc-10", 1, json{{"type", 0}}));
    game_activity_events(store, {game("5", 50)});
    // Byte order puts "rpc-10" before "rpc-2" because '1' < '2', and every "game-" key before the
    // "rpc-" keys.
    EXPECT_EQ(keys(store), (std::vector<std::string>{"game-5", "rpc-10", "rpc-2"}));
}

TEST(StaleGameKeys, OnlyGameKeysMissingFromTheList) {
    // rpc keys are never stale whatever the list holds, and game-3, which is listed but not
    // stored, adds nothing.
    EXPECT_EQ(stale_game_keys({"game-1", "game-2", "rpc-1", "rpc-9"}, {"game-2", "game-3"}),
              std::vector<std::string>{"game-1"});
    EXPECT_TRUE(stale_game_keys({}, {"game-1"}).empty());
}
