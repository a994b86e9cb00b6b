/*
 * Runs the rich-presence protocol for one socket. A handshake with an all-digit client ID of 17 to
 * 20 characters must come first. After it, only SET_ACTIVITY is served, and any other command gets
 * an ERROR reply. Accepted updates are limited to one a second, measured from m_last_accepted.
 * Each one is normalised by normalize_activity and passed to the callback with the socket ID,
 * client ID and last known pid. m_had_activity remembers whether the last accepted update showed
 * an activity, so finish can send one clearing update at the end.
 */
#include "core/rpc/connection.h"

#include "core/build_config.h"
#include "core/json_fields.h"
#include "core/rpc/activity.h"

#include <algorithm>

using nlohmann::json;

namespace tarnwick::core::rpc {

static constexpr int CODE_INVALID_CLIENT_ID = 4000;
static constexpr int CODE_RATE_LIMITED = 4000;
static constexpr int CODE_UNSUPPORTED_COMMAND = 4006;
static constexpr std::string_view SET_ACTIVITY = "SET_ACTIVITY";
static constexpr std::string_view UNSUPPORTED_COMMAND = "Tarnwick only accepts SET_ACTIVITY";
static constexpr std::string_view RATE_LIMITED = "Rate limited: one activity update a second";
static constexpr std::size_t CLIENT_ID_MIN = 17;
static constexpr std::size_t CLIENT_ID_MAX = 20;
// A new connection may update at once.
static constexpr auto INITIAL_BACKDATE = std::chrono::seconds(5);
static constexpr auto UPDATE_INTERVAL = std::chrono::seconds(1);

json ready_dispatch() {
    return {
        {"cmd", "DISPATCH"},
        {"data",
         {{"config",
           {{"api_endpoint", fmt::format("//{}/api", build_config::RPC_API_HOST)},
            {"cdn_host", build_config::RPC_CDN_HOST},
            {"environment", "production"}}},
          {"user",
           {{"avatar", nullptr},
            {"bot", false},
            {"discriminator", "0"},
            {"flags", 0},
            {"global_name", "Tarnwick"},
            {"id", build_config::RPC_USER_ID},
            {"premium_type", 0},
            {"username", "tarnwick"}}},
          {"v", 1}}},
        {"evt", "READY"},
        {"nonce", nullptr},
    };
}

json rpc_error_reply(std::string_view cmd, const std::optional<json>& nonce, int code,
                     std::string_view message) {
    return {
        {"cmd", cmd},
        {"data", {{"code", code}, {"message", message}}},
        {"evt", "ERROR"},
        {"nonce", nonce.value_or(nullptr)},
    };
}

static bool is_client_id(const json& value) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= CLIENT_ID_MIN && text.size() <= CLIENT_ID_MAX &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "v" only counts as a non-negative integer; other values are ignored rather than refused.
static bool is_supported_version(const json& value) {
    auto version = non_negative_integer(value);
    // An absent, fractional or negative "v" counts as supported; only an integer other than 1 is
    // refused.
    return !version || *version == 1;
}

static bool is_valid_handshake(const json& payload) {
    return payload.is_object() && !payload.empty() && is_client_id(member(payload, "client_id")) &&
           is_supported_version(member(payload, "v"));
}

// The low 32 bits of a non-negative integer "pid"; none for anything else.
static std::optional<std::uint32_t> client_pid(const json& value) {
    if (auto pid = non_negative_integer(value))
        return static_cast<std::uint32_t>(*pid);
    return std::nullopt;
}

RpcConnection::RpcConnection(std::string socket_id, ActivityCallback callback, MonotonicClock clock)
    : m_socket_id(std::move(socket_id)), m_callback(std::move(callback)), m_clock(std::move(clock)) {
    // Backdating by more than UPDATE_INTERVAL lets the first SET_ACTIVITY pass the rate limit at
    // once.
    m_last_accepted = now() - INITIAL_BACKDATE;
}

std::chrono::steady_clock::time_point RpcConnection::now() const {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

Outcome RpcConnection::handle(const Frame& frame) {
    switch (frame.opcode) {
    case static_cast<std::uint32_t>(Opcode::Handshake):
        return handshake(frame.payload);
    case static_cast<std::uint32_t>(Opcode::Frame):
        // A command frame before an accepted handshake ends the connection without a reply.
        if (!m_client_id)
            return {.end = true};
        return command(frame.payload);
    case static_cast<std::uint32_t>(Opcode::Ping):
        // A ping is answered with a pong carrying the same payload.
        return {Reply{Opcode::Pong, frame.payload}};
    default:
        // Any other opcode, Close and Pong included, ends the connection without a reply.
        return {.end = true};
    }
}

Outcome RpcConnection::handshake(const json& payload) {
    if (!is_valid_handshake(payload)) {
        json close = {{"code", CODE_INVALID_CLIENT_ID}, {"message", "Invalid client ID"}};
        // A refused handshake sends a Close frame and then ends the connection.
        return {Reply{Opcode::Close, std::move(close)}, true};
    }
    // A later handshake that passes replaces the client ID.
    m_client_id = payload["client_id"].get<std::string>();
    return {Reply{Opcode::Frame, ready_dispatch()}};
}

Outcome RpcConnection::command(const json& payload) {
    if (!payload.is_object())
        return {Reply{Opcode::Frame,
                      rpc_error_reply("", std::nullopt, CODE_UNSUPPORTED_COMMAND, UNSUPPORTED_COMMAND)}};
    const json& cmd_value = member(payload, "cmd");
    std::string_view cmd;
    if (cmd_value.is_string())
        cmd = cmd_value.get_ref<const std::string&>();
    std::optional<json> nonce;
    // Any nonce value is echoed as given; a missing nonce becomes null in the reply.
    if (auto it = payload.find("nonce"); it != payload.end())
        nonce = *it;
    // A missing or non-string cmd compares as empty and gets the unsupported-command reply.
    if (cmd != SET_ACTIVITY)
        return {
            Reply{Opcode::Frame, rpc_error_reply(cmd, nonce, CODE_UNSUPPORTED_COMMAND, UNSUPPORTED_COMMAND)}};

    auto time = now();
    // Suppose an update is accepted at t=0. A second one at t=0.5 s is refused and leaves
    // m_last_accepted at 0, so one at t=1.0 s passes. Only accepted updates restart the interval.
    if (time - m_last_accepted < UPDATE_INTERVAL)
        return {Reply{Opcode::Frame, rpc_error_reply(SET_ACTIVITY, nonce, CODE_RATE_LIMITED, RATE_LIMITED)}};
    // The time is stored before the arguments are read, so an update without a valid activity
    // still counts against the limit.
    m_last_accepted = time;

    std::optional<json> activity;
    if (const json& args = member(payload, "args"); args.is_object() && !args.empty()) {
        if (auto pid = client_pid(member(args, "pid")))
            m_pid = pid;
        if (const json& given = member(args, "activity"); !given.is_null())
            activity = normalize_activity(given, *m_client_id);
    }
    m_had_activity = activity.has_value();

    (*m_callback)(RpcActivity{m_socket_id, *m_client_id, m_pid, activity});

    // The reply carries the normalised activity, not the client's own text.
    json reply = {
        {"cmd", SET_ACTIVITY},
        {"data", activity ? std::move(*activity) : json(nullptr)},
        {"evt", nullptr},
        {"nonce", nonce.value_or(nullptr)},
    };
    return {Reply{Opcode::Frame, std::move(reply)}};
}

void RpcConnection::finish() {
    // Nothing is sent when no handshake succeeded or the last update already cleared. Resetting
    // the flag turns a repeated call into a no-op.
    if (!m_client_id || !m_had_activity)
        return;
    m_had_activity = false;
    (*m_callback)(RpcActivity{m_socket_id, *m_client_id, m_pid, std::nullopt});
}

} // namespace tarnwick::core::rpc
