/*
 * Each rich-presence update or batch of detected games becomes payloads built against the store
 * and pushed on the page's "activity" channel; replay resends every stored payload.
 */
#include "shell/rich_presence/activity_relay.h"

namespace tarnwick::shell {

void ActivityRelay::on_rpc_activity(core::rpc::RpcActivity update) {
    m_page.send_to_page("activity", activity_event(m_store, std::move(update)));
}

void ActivityRelay::on_games_detected(const std::vector<core::games::RunningGame>& games) {
    for (const auto& payload : game_activity_events(m_store, games))
        m_page.send_to_page("activity", payload);
}

void ActivityRelay::replay() {
    for (const auto& [socket_id, payload] : m_store)
        m_page.send_to_page("activity", payload);
}

} // namespace tarnwick::shell
