#pragma once

#include "core/games/running_game.h"
#include "core/rpc/rpc_activity.h"
#include "shell/page/page_channel.h"
#include "shell/rich_presence/activity_store.h"

#include <vector>

// Carries rich-presence updates and detected games to the page's "activity" channel, keeping
// what "rpc:replay" sends again. Main thread only.
namespace tarnwick::shell {

class ActivityRelay {
  public:
    explicit ActivityRelay(PageChannel& page) : m_page(page) {}

    void on_rpc_activity(core::rpc::RpcActivity update);
    void on_games_detected(const std::vector<core::games::RunningGame>& games);
    // "rpc:replay": every stored activity again.
    void replay();

    const ActivityStore& store() const { return m_store; }

  private:
    PageChannel& m_page;
    ActivityStore m_store;
};

} // namespace tarnwick::shell
