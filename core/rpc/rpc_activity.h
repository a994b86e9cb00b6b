#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::core::rpc {

// One rich-presence update of one connection. Built by a connection thread, carried to the main
// thread by a user event and consumed there; moved, never shared.
struct RpcActivity {
    std::string socket_id; // "rpc-" followed by the connection number
    std::string client_id; // the client id of the accepted handshake
    std::optional<std::uint32_t> pid;
    // The normalised activity; none means the source shows no activity any more.
    std::optional<nlohmann::json> activity;
};

// Receives every accepted update. One instance is shared by all connection threads, so it may
// run on several of them at once; it runs before the client gets its reply, so it must not block.
using ActivityCallback = std::shared_ptr<const std::function<void(RpcActivity)>>;

} // namespace tarnwick::core::rpc
