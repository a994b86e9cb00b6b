#pragma once

#include "core/rpc/frame.h"
#include "core/rpc/rpc_activity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The protocol of one rich-presence connection, apart from the socket: the server reads frames,
// hands them to an RpcConnection and writes what it answers.
namespace tarnwick::core::rpc {

// The monotonic clock behind the update rate limit; tests drive their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The READY dispatch sent after an accepted handshake.
nlohmann::json ready_dispatch();

// An "ERROR" event answering a command; `nonce` is copied when the request had one.
nlohmann::json rpc_error_reply(std::string_view cmd, const std::optional<nlohmann::json>& nonce, int code,
                               std::string_view message);

struct Reply {
    Opcode opcode;
    nlohmann::json payload;
};

// What to do after one frame: send `reply` if any (a failed send ends the connection), then end
// the connection when `end` is set.
struct Outcome {
    std::optional<Reply> reply;
    bool end = false;
};

class RpcConnection {
  public:
    // An empty clock means the steady clock.
    RpcConnection(std::string socket_id, ActivityCallback callback, MonotonicClock clock = {});

    // Handles one received frame. Accepted updates reach the callback before this returns.
    Outcome handle(const Frame& frame);

    // The connection is over: clears the activity of a client whose last update showed one.
    // Call once.
    void finish();

  private:
    Outcome handshake(const nlohmann::json& payload);
    Outcome command(const nlohmann::json& payload);
    std::chrono::steady_clock::time_point now() const;

    std::string m_socket_id;
    ActivityCallback m_callback;
    MonotonicClock m_clock;
    std::optional<std::string> m_client_id;
    std::optional<std::uint32_t> m_pid;
    std::chrono::steady_clock::time_point m_last_accepted;
    bool m_had_activity = false;
};

} // namespace tarnwick::core::rpc
