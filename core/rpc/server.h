#pragma once

#include "core/error.h"
#include "core/rpc/connection.h"
#include "core/rpc/rpc_activity.h"
#include "core/rpc/unique_fd.h"
#include "core/worker.h"

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

// The local rich-presence IPC server: unix stream sockets "discord-ipc-0" to "discord-ipc-9" in
// the runtime directory, one thread per connection. It logs nothing; a failure on a connection
// ends only that connection.
namespace tarnwick::core::rpc {

// The directory the sockets live in: the first of XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP that is
// set, valid UTF-8 and not empty, else "/tmp".
std::string rpc_socket_directory();

// Connections served at once. Games hold theirs for as long as they run; beyond this, new ones
// wait in the listen backlog until one ends, so a client looping on connect can't take a thread
// each. Well inside the program's descriptor budget, whatever the desktop's limit.
inline constexpr std::size_t MAX_RPC_CONNECTIONS = 256;

// A connection must have sent its whole handshake frame within this; real clients send it at once.
inline constexpr std::chrono::seconds RPC_HANDSHAKE_DEADLINE{5};

// The running server. Dropping it stops the accept thread and every connection thread (their
// sockets are shut down) and waits for them.
class RunningServer {
  public:
    RunningServer(std::string path, Worker acceptor)
        : m_path(std::move(path)), m_acceptor(std::move(acceptor)) {}
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
    Worker m_acceptor;
};

// Takes the first free socket name (removing stale sockets nobody accepts on) and starts the
// "rich-presence" thread. Call from any thread. An empty clock means the steady clock.
Result<RunningServer> start_rpc_server(ActivityCallback callback, MonotonicClock clock = {},
                                       std::size_t max_connections = MAX_RPC_CONNECTIONS);

// Body of the "rich-presence" thread: accepts connections until `stop` and gives each a
// "rich-presence-client" thread, at most `max_connections` at once. Connections from another user
// are closed at once. While descriptors are exhausted it looks again every 100 ms.
void rpc_accept_loop(UniqueFd listener, ActivityCallback callback, MonotonicClock clock,
                     std::size_t max_connections, std::stop_token stop);

// Speaks the protocol on one connection until it ends; the caller closes the socket. The
// handshake frame must have arrived within RPC_HANDSHAKE_DEADLINE.
void serve_rpc_client(int socket, std::string socket_id, const ActivityCallback& callback,
                      const MonotonicClock& clock);

} // namespace tarnwick::core::rpc
