/*
 * Tests functions that name the user who owns a TCP socket, given the IPv4 local and remote
 * endpoints of its connection or given a connected descriptor. The helpers build endpoints, read a
 * socket's own and peer address, open a listener on a free loopback port and accept with a
 * timeout. Each function in SOURCES is called with the same pairs: a connection between two
 * sockets of this process, one opened by a process of another user, and pairs that match no
 * connection. proc_net_tcp_line_owner is also given single text lines directly.
 */
#include "core/socket_owner.h"
#include "core/tests/other_user.h"
#include "core/tests/temp_dir.h"
#include "core/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

using namespace tarnwick::core;

// Builds an IPv4 endpoint from a dotted address and a port in host order. htons stores the port in
// the network order that sockaddr_in and the owner functions expect.
static sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

// Reads the address the kernel gave the socket, including the port it picked when the socket was
// bound to port 0.
static sockaddr_in own_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Reads the remote end of a connected socket. Paired with own_address, it gives the (local,
// remote) pair that each Source takes.
static sockaddr_in peer_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Binding to port 0 lets the kernel choose a free port, which own_address reads back later. The
// checks use EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
static UniqueFd loopback_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = endpoint("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

// poll bounds the wait, so a connection that never arrives gives an empty UniqueFd instead of
// blocking in accept. Any poll result other than one ready descriptor counts as no connection, and
// that includes a timeout, which returns 0.
static UniqueFd accept_within(int listener, int timeout_ms) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1)
        return {};
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

using Source = Result<uid_t> (*)(const sockaddr_in&, const sockaddr_in&);
// Each entry pairs a label for SCOPED_TRACE with one lookup function. Every check in the loops
// below therefore runs against all three functions, and a failure names the one that failed.
static const std::pair<const char*, Source> SOURCES[] = {
    {"sock_diag", sock_diag_owner}, {"/proc/net/tcp", proc_net_tcp_owner}, {"either", tcp_socket_owner}};

TEST(SocketOwner, EachSourceNamesTheOwnerOfBothEnds) {
    UniqueFd listener = loopback_listener();
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = own_address(listener.get());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd server = accept_within(listener.get(), 2000);
    ASSERT_TRUE(server);

    for (auto [name, source] : SOURCES) {
        SCOPED_TRACE(name);
        // The client's pair, and then the accepted socket's reversed pair, must both belong to
        // this process's effective uid.
        EXPECT_EQ(source(own_address(client.get()), peer_address(client.get())), ::geteuid());
        EXPECT_EQ(source(own_address(server.get()), peer_address(server.get())), ::geteuid());
        // Only the exact pair counts: the listener on the port must not answer for a peer it has no
        // connection with, nor must a port one off.
        EXPECT_FALSE(source(own_address(listener.get()), endpoint("127.0.0.1", 1)));
        // sin_port is in network order, so the port is converted to host order, raised by one and
        // converted back. For example, a local port of 50000 becomes 50001, and no connection
        // exists for that pair.
        sockaddr_in off = own_address(client.get());
        off.sin_port = htons(ntohs(off.sin_port) + 1);
        EXPECT_FALSE(source(off, peer_address(client.get())));
    }
    // tcp_peer_owner takes a descriptor and names the owner of the other end of its connection;
    // here both ends belong to this process.
    EXPECT_EQ(tcp_peer_owner(server.get()), ::geteuid());
    EXPECT_EQ(tcp_peer_owner(client.get()), ::geteuid());
    EXPECT_FALSE(tcp_peer_owner(listener.get())); // not connected
}

// The test is skipped where no process can run as the other user, and the reason given by
// unavailable() becomes the skip message.
TEST(SocketOwner, AConnectionFromAnotherUserIsTheirs) {
    if (auto reason = OtherUserProcess::unavailable())
        GTEST_SKIP() << *reason;
    UniqueFd listener = loopback_listener();
    auto port = ntohs(own_address(listener.get()).sin_port);
    TempDir temp;
    OtherUserProcess peer(fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; exec sleep 30", port),
                          temp.path() / "out");
    // The shell opens the connection with bash's /dev/tcp redirection on descriptor 3. exec sleep
    // then keeps the process, and with it the connection, alive for 30 seconds while the lookups
    // run.
    ASSERT_TRUE(peer.started());
    UniqueFd server = accept_within(listener.get(), 5000);
    ASSERT_TRUE(server);

    for (auto [name, source] : SOURCES) {
        SCOPED_TRACE(name);
        // Seen from the peer, the pair is the server socket's pair reversed, and it must name the
        // other user's uid. The server's own side still belongs to this process.
        EXPECT_EQ(source(peer_address(server.get()), own_address(server.get())), OtherUserProcess::UID);
        EXPECT_EQ(source(own_address(server.get()), peer_address(server.get())), ::geteuid());
    }
    EXPECT_EQ(tcp_peer_owner(server.get()), OtherUserProcess::UID);
}

// Each text line is checked against the fixed pair described below. The address fields in the
// lines are written in the table's hex form.
TEST(SocketOwner, ProcNetTcpLines) {
    // 127.0.0.1:38917 connected to 127.0.0.1:50000.
    sockaddr_in local = endpoint("127.0.0.1", 38917), remote = endpoint("127.0.0.1", 50000);
    // The second case expects 0, so a matching line whose uid is 0 must give owner 0 and not be
    // treated as no match.
    struct Case {
        const char* line;
        // Empty means the line must not match the pair, whether it names another connection, a
        // TIME_WAIT entry, the header, a uid that does not parse, or a short or empty line.
        std::optional<uid_t> owner;
    } cases[] = {
        {"   3: 0100007F:9805 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1",
         1000},
        {"   3: 0100007F:9805 0100007F:C350 08 00000000:00000000 00:00000000 00000000     0        0 1", 0},
        // the same ports swapped, another address, another port
        {"   3: 0100007F:C350 0100007F:9805 01 00000000:00000000 00:00000000 00000000  1000        0 1", {}},
        {"   3: 0200007F:9805 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1", {}},
        {"   3: 0100007F:9806 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1", {}},
        // TIME_WAIT keeps no owner; the table prints 0 for it
        {"   3: 0100007F:9805 0100007F:C350 06 00000000:00000000 03:00000F9F 00000000     0        0 0", {}},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         {}},
        {"   3: 0100007F:9805 0100007F:C350 01 00000000:00000000 00:00000000 00000000  10x0", {}},
        {"   3: 0100007F:9805 0100007F:C350 01", {}},
        {"", {}},
    };
    // The line is added to the failure message, so a mismatch shows which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(proc_net_tcp_line_owner(c.line, local, remote), c.owner) << c.line;
}
