#pragma once

#include "core/games/running_game.h"
#include "core/rpc/rpc_activity.h"
#include "core/update/update_state.h"
#include "shell/tray/tray_action.h"
#include "shell/window/event_loop.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The one message type by which other threads and the web views' handlers reach the main thread.
// Each variant is moved through the event-loop proxy and consumed by handle_event.
namespace tarnwick::shell {

namespace events {

struct PageMessage {
    std::string body;
    std::optional<std::string> origin; // the sending page's origin
};
struct GamesDetected {
    std::vector<core::games::RunningGame> games; // every game running now
};
struct RpcActivity {
    core::rpc::RpcActivity activity;
};
struct NotificationClicked {
    std::string id;
};
struct PickerMessage {
    std::string body;
};
struct StreamerTools {
    std::vector<std::string> names;
};
struct PickerSources {
    std::string json;
    std::uint64_t picker_request;
};
struct PageTitle {
    std::string title;
};
struct Connectivity {
    bool online;
    std::uint64_t probe = 0; // the probe's number, counted from 1 in the order they start
};
struct Update {
    core::update::UpdateState state;
};
struct UpdaterMessage {
    std::string body;
};
struct TrayAction {
    shell::TrayAction action;
};
struct ShowWindow {
    std::optional<std::string> link; // a raw deep link from a second start
};
struct OpenExternal {
    std::string url;
};
struct LoadUrl {
    std::string url;
};

} // namespace events

// The variants in their fixed order.
using UserEvent =
    std::variant<events::PageMessage, events::GamesDetected, events::RpcActivity, events::NotificationClicked,
                 events::PickerMessage, events::StreamerTools, events::PickerSources, events::PageTitle,
                 events::Connectivity, events::Update, events::UpdaterMessage, events::TrayAction,
                 events::ShowWindow, events::OpenExternal, events::LoadUrl>;

using EventLoop = window::EventLoop<UserEvent>;
using EventLoopProxy = window::EventLoopProxy<UserEvent>;
using Event = window::Event<UserEvent>;

} // namespace tarnwick::shell
