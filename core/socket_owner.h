#pragma once

#include "core/error.h"

#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/types.h>

// Who owns the other end of a loopback TCP connection. Loopback TCP carries no peer credentials
// (unlike SO_PEERCRED on unix sockets), so a service on 127.0.0.1 asks the kernel which user
// created the socket at the far end. Addresses are as a socket sees itself: `local` is its own
// address, `remote` its peer's.
namespace tarnwick::core {

// The user that owns the IPv4 TCP socket with exactly this address pair: sock_diag netlink first,
// /proc/net/tcp when netlink gives no answer. Fails when neither knows the socket.
Result<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

// The user that owns the far end of the connected IPv4 TCP socket `fd`.
Result<uid_t> tcp_peer_owner(int fd);

// The two sources on their own.
Result<uid_t> sock_diag_owner(const sockaddr_in& local, const sockaddr_in& remote);
Result<uid_t> proc_net_tcp_owner(const sockaddr_in& local, const sockaddr_in& remote);

// The owner in one line of /proc/net/tcp when the line is the socket with that address pair and
// still has an owner (a socket in TIME_WAIT has none); nothing otherwise.
std::optional<uid_t> proc_net_tcp_line_owner(std::string_view line, const sockaddr_in& local,
                                             const sockaddr_in& remote);

} // namespace tarnwick::core
