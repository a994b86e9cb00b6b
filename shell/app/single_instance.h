#pragma once

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/worker.h"
#include "shell/app/user_event.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The loopback guard that keeps one running instance: one request line and one reply line over
// TCP on 127.0.0.1. `args` everywhere are the command-line arguments after the program path.
namespace tarnwick::shell {

using core::UniqueFd;

inline constexpr std::string_view INSTANCE_TOKEN = "tarnwick-native/1";
inline constexpr std::uint16_t DEFAULT_INSTANCE_PORT = 38917;
// Connections the listener reads at once; a further one makes the oldest leave.
inline constexpr std::size_t MAX_INSTANCE_CONNECTIONS = 64;

struct InstanceRequest {
    std::string command;
    std::string link; // empty when the request carries none
};

// The value of TARNWICK_INSTANCE_PORT: decimal 0 to 65535 with an optional leading "+";
// anything else (nullptr included) gives the default port.
std::uint16_t parse_instance_port(const char* value);
// 127.0.0.1 and the port from TARNWICK_INSTANCE_PORT.
sockaddr_in instance_address();

// A received line, reply to it only when this gives a request (the token matched).
std::optional<InstanceRequest> parse_instance_request(std::string_view line);
// What the listener makes of the bytes it received: `whole_line` when they end at a LF or at the
// end of the stream, false when they ran over the 64 KiB cap. A line that is over the cap or not
// UTF-8 still counts by its token and command, without its link, so the second start gets its
// answer and ends instead of running as a second instance.
std::optional<InstanceRequest> parse_received_request(std::string_view received, bool whole_line);
std::string instance_request_line(std::string_view command, std::string_view link);
std::string instance_reply_line();
// Why `link` cannot travel in a request line (not UTF-8, a line feed in it, a line over the
// listener's cap); nothing when it can.
std::optional<std::string_view> unsendable_link_reason(std::string_view command, std::string_view link);

bool has_hidden_flag(std::span<const std::string> args);
// The first argument that begins with "tarnwick:", verbatim; empty when there is none.
std::string handover_link(std::span<const std::string> args);

// Reads up to the first LF, the end of the stream or the deadline, in 8 KiB blocks. Fails on a
// read error, the deadline, a line over 64 KiB, or text that is not UTF-8.
core::Result<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// The second-start client: true when a running instance answered and this start must end; false
// when none answered. An error when the port is held by a socket of another user (or its owner
// can't be told): the link is not sent there, and this start runs on without the guard.
// A link that cannot be sent is dropped, with a line on stderr, and the instance still asked to
// show itself.
core::Result<bool> forward_to_running_instance(std::span<const std::string> args);

// Binds the listener and starts the "single-instance" thread; nothing when the bind failed or the
// thread could not start. Dropping the worker stops the thread and closes the listener.
std::optional<core::Worker> start_instance_listener(EventLoopProxy proxy);
// Start-up's attempts: once, or up to 20 times for a restarted copy, which waits for the old
// one to let go of the port; 500 ms pause after each failure. The listener once one runs.
std::optional<core::Worker> start_instance_listener_with_retries(const EventLoopProxy& proxy, bool restarted);
// What start-up is, once it has tried the hand-over and the port.
struct InstanceClaim {
    bool handed_over = false;             // a running instance took this start: end at once
    std::optional<core::Worker> listener; // this start holds the port and serves it
    std::optional<std::string> warning;   // why there is no guard, for the log once it runs
};
// Start-up's hand-over and listener, before anything else is done. Whichever start binds the port
// is the instance; a start that can't hands over to the one holding it, retrying for up to 2 s,
// and runs on without a listener only when that holder doesn't answer. A restarted copy skips the
// hand-over and makes the listener's 20 attempts; with TARNWICK_ALLOW_MULTIPLE one attempt. The
// listener serves from now on: what it is told waits in the queue behind `proxy`.
InstanceClaim claim_instance(std::span<const std::string> args, bool restarted, const EventLoopProxy& proxy);
// Serves requests until `stop`: up to 64 connections side by side, each closed after its
// request or 2 s; connections from sockets of other users are closed unanswered.
void instance_listener_loop(UniqueFd listener, EventLoopProxy proxy, std::stop_token stop);

} // namespace tarnwick::shell
