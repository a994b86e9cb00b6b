/*
 * Finds which user owns a given IPv4 TCP socket, identified by its exact local and remote address
 * pair. tcp_socket_owner first asks the kernel through a sock_diag netlink request. When that
 * fails, it scans /proc/net/tcp line by line, and if both fail its error carries both messages.
 * tcp_peer_owner reads a connected descriptor's two addresses and looks up the far end's socket by
 * passing them swapped. Each lookup opens and closes its own descriptor, so the functions share no
 * state.
 */
#include "core/socket_owner.h"

#include "core/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::core {

// Renders an address as "a.b.c.d:port" for error messages; only the port needs converting from
// network order.
static std::string endpoint_text(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

// An IPv4 address sits in the first word of each four-word address array. Both sides stay in
// network byte order, so they are compared without conversion.
static bool same_socket(const inet_diag_sockid& id, const sockaddr_in& local, const sockaddr_in& remote) {
    return id.idiag_sport == local.sin_port && id.idiag_dport == remote.sin_port &&
           id.idiag_src[0] == local.sin_addr.s_addr && id.idiag_dst[0] == remote.sin_addr.s_addr;
}

// The kernel answers an exact request (no NLM_F_DUMP) with the one socket of that 4-tuple, or
// with ENOENT.
Result<uid_t> sock_diag_owner(const sockaddr_in& local, const sockaddr_in& remote) {
    // A netlink datagram socket to the socket-diagnostics family; SOCK_CLOEXEC keeps it out of any
    // program this process execs meanwhile.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return make_error("sock_diag: {}", std::strerror(errno));
    // A one-second receive timeout, so a kernel that never answers makes recv fail instead of
    // blocking indefinitely.
    timeval timeout{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // The header's length covers the header and the request together, the whole message the kernel
    // reads.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the socket is found whatever TCP state it is in; states without
    // an owner are sorted out after the answer.
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // No cookie, so the kernel picks the socket by the address pair alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A zeroed netlink address (pid 0) names the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        return make_error("sock_diag: {}", std::strerror(errno));

    // Aligned for nlmsghdr because the loop below reads headers in place from this buffer.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    // A signal interrupting recv is retried; the one-second timeout surfaces as an error just
    // below.
    do
        got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return make_error("sock_diag: {}", std::strerror(errno));
    // got is non-negative here, so the cast is exact; NLMSG_NEXT shrinks length as it walks the
    // messages.
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        // The kernel's error message holds a negative errno (for example -ENOENT when no socket
        // has this address pair), hence the sign change.
        if (header->nlmsg_type == NLMSG_ERROR) {
            auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
            return make_error("sock_diag: {}", std::strerror(-error->error));
        }
        // Anything that is not a diagnostics reply, or is too short to hold an inet_diag_msg, is
        // skipped rather than read past its end.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
        // The request was exact, but the reply's address pair is still checked before its uid is
        // used.
        if (!same_socket(socket->id, local, remote))
            continue;
        // A connection not yet accepted (a request socket) or one in TIME_WAIT is reported with
        // uid 0 whoever made it: no owner can be read from it here.
        if (socket->idiag_state == TCP_SYN_RECV || socket->idiag_state == TCP_TIME_WAIT)
            return make_error("sock_diag: {} has no owner yet", endpoint_text(local));
        return static_cast<uid_t>(socket->idiag_uid);
    }
    // Reached when the reply held only skipped messages.
    return make_error("sock_diag: no socket {} to {}", endpoint_text(local), endpoint_text(remote));
}

// /proc/net/tcp writes an IPv4 endpoint as the address's four bytes read as one native-endian
// word, then the port, both in upper-case hex.
static std::string proc_endpoint(const sockaddr_in& address) {
    return fmt::format("{:08X}:{:04X}", address.sin_addr.s_addr, ntohs(address.sin_port));
}

// Splits the line on runs of spaces into its first eight fields, then matches fields 1 and 2
// against the endpoints. It rejects TIME_WAIT in field 3 and parses field 7, the uid, as decimal.
std::optional<uid_t> proc_net_tcp_line_owner(std::string_view line, const sockaddr_in& local,
                                             const sockaddr_in& remote) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    size_t count = 0;
    // Stops after eight fields; the rest of the line is never split.
    for (size_t at = 0; count < std::size(fields);) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            break;
        // find returns npos for the last field, which min turns into the line's end.
        size_t end = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    // The table's header line or a truncated line fails here: too few fields, or endpoints that
    // don't match.
    if (count < std::size(fields) || fields[1] != proc_endpoint(local) || fields[2] != proc_endpoint(remote))
        return std::nullopt;
    // The state field is two upper-case hex digits, so TIME_WAIT (6) is matched as "06".
    if (fields[3] == fmt::format("{:02X}", int(TCP_TIME_WAIT)))
        return std::nullopt;
    uid_t uid = 0;
    // The whole field must be digits: a trailing character or a value too big for uid_t gives
    // nothing.
    auto [end, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (error != std::errc() || end != fields[7].data() + fields[7].size())
        return std::nullopt;
    return uid;
}

// Reads the table in blocks and looks at each whole line: memory stays bounded however many
// sockets the system has.
Result<uid_t> proc_net_tcp_owner(const sockaddr_in& local, const sockaddr_in& remote) {
    // A pending fragment longer than this with no newline is dropped, so memory stays bounded.
    static constexpr size_t MAX_LINE = 4096;
    UniqueFd fd(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return make_error("/proc/net/tcp: {}", std::strerror(errno));
    std::string pending;
    char block[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return make_error("/proc/net/tcp: {}", std::strerror(errno));
        if (got == 0)
            break;
        pending.append(block, static_cast<size_t>(got));
        size_t start = 0;
        // Every complete line in pending is tried; afterwards start sits just after the last
        // newline found.
        for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            if (auto uid = proc_net_tcp_line_owner(std::string_view(pending).substr(start, lf - start), local,
                                                   remote))
                return *uid;
        }
        // Only the unfinished tail stays, to be completed by the next block.
        pending.erase(0, start);
        if (pending.size() > MAX_LINE)
            pending.clear();
    }
    // End of file without a matching line.
    return make_error("/proc/net/tcp: no socket {} to {}", endpoint_text(local), endpoint_text(remote));
}

// The fallback runs only after netlink fails, for whatever reason. When both fail, the error joins
// their two messages, netlink's first.
Result<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
    auto owner = sock_diag_owner(local, remote);
    if (owner)
        return owner;
    auto fallback = proc_net_tcp_owner(local, remote);
    if (fallback)
        return fallback;
    return make_error("{}; {}", owner.error().message, fallback.error().message);
}

// The far end's socket sees the addresses the other way round: its local address is this socket's
// peer, and its remote is this socket's own address.
Result<uid_t> tcp_peer_owner(int fd) {
    sockaddr_in own{}, peer{};
    socklen_t own_length = sizeof own, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) < 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) < 0)
        return make_error("cannot read the connection's addresses: {}", std::strerror(errno));
    // Both sources are queried for AF_INET only, so any other family is refused before asking.
    if (own.sin_family != AF_INET || peer.sin_family != AF_INET)
        return make_error("not an IPv4 connection");
    return tcp_socket_owner(peer, own);
}

} // namespace tarnwick::core
