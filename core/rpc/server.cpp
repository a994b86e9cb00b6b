#include "core/rpc/server.h"

#include "core/accept_pause.h"
#include "core/utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarnwick::core::rpc {

static constexpr int SOCKET_NAMES = 10;

std::string rpc_socket_directory() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        if (value && *value && is_utf8(value))
            return value;
    }
    return "/tmp";
}

static bool fill_address(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Another server owns the name when something accepts on it. The probe doesn't block: a live
// server whose backlog is full would hold a blocking connect, and start-up with it, forever; that
// server still owns its name.
static bool someone_listens(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    return errno == EAGAIN;
}

static UniqueFd listen_at(const std::string& path) {
    sockaddr_un address;
    if (!fill_address(address, path))
        return {};
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (someone_listens(address))
            return {};
        ::unlink(path.c_str());
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return {};
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return {};
    return listener;
}

Result<RunningServer> start_rpc_server(ActivityCallback callback, MonotonicClock clock,
                                       std::size_t max_connections) {
    std::filesystem::path directory = rpc_socket_directory();
    for (int n = 0; n < SOCKET_NAMES; ++n) {
        std::string path = (directory / fmt::format("discord-ipc-{}", n)).string();
        UniqueFd listener = listen_at(path);
        if (!listener)
            continue;
        auto owned = std::make_shared<UniqueFd>(std::move(listener));
        auto worker =
            Worker::start("rich-presence", [owned, callback, clock, max_connections](std::stop_token stop) {
                rpc_accept_loop(std::move(*owned), callback, clock, max_connections, std::move(stop));
            });
        if (!worker)
            return std::unexpected(worker.error());
        return RunningServer(std::move(path), std::move(*worker));
    }
    return make_error("every discord-ipc socket is taken");
}

// The socket may sit in a shared directory such as /tmp, where other users could reach it.
static bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

static std::atomic<std::uint64_t> s_next_connection{1};

// How often a server at its limit looks whether a connection has ended. The pauses are plain
// sleeps: short enough for a stop to wait them out, and they need nothing that could fail while
// descriptors or memory are short.
static constexpr auto FULL_LOOK = std::chrono::milliseconds(50);

// Waits for a connection waiting in the backlog; false on a stop. The listener is polled rather
// than blocked in accept, which would hold a descriptor for the next connection all along.
static bool wait_for_connection(int listener, std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd wanted{listener, POLLIN, 0};
        if (::poll(&wanted, 1, -1) > 0 || errno == EINTR)
            return !stop.stop_requested();
        std::this_thread::sleep_for(ACCEPT_PAUSE);
    }
    return false;
}

// One "rich-presence-client" thread. A stop shuts the socket down, which ends its reads.
static Result<Worker> start_client(UniqueFd socket, ActivityCallback callback, MonotonicClock clock) {
    std::string socket_id = fmt::format("rpc-{}", s_next_connection.fetch_add(1));
    auto owned = std::make_shared<UniqueFd>(std::move(socket));
    return Worker::start("rich-presence-client",
                         [owned, socket_id, callback, clock](std::stop_token stop) mutable {
                             UniqueFd socket = std::move(*owned);
                             {
                                 // Gone before the socket closes, so a late stop can't shut down
                                 // a descriptor that has been reused.
                                 std::stop_callback wake(stop,
                                                         [fd = socket.get()] { ::shutdown(fd, SHUT_RDWR); });
                                 serve_rpc_client(socket.get(), std::move(socket_id), callback, clock);
                             }
                             callback.reset();
                         });
}

void rpc_accept_loop(UniqueFd listener, ActivityCallback callback, MonotonicClock clock,
                     std::size_t max_connections, std::stop_token stop) {
    ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    // shutdown() wakes a poll on a listening socket, which is how a stop gets in.
    std::stop_callback wake(stop, [fd = listener.get()] { ::shutdown(fd, SHUT_RDWR); });
    std::vector<Worker> clients; // they stop and are joined as the loop ends
    const std::size_t limit = std::max<std::size_t>(max_connections, 1);
    while (!stop.stop_requested()) {
        std::erase_if(clients, [](const Worker& client) { return !client.running(); });
        if (clients.size() >= limit) {
            std::this_thread::sleep_for(FULL_LOOK);
            continue;
        }
        if (!wait_for_connection(listener.get(), stop))
            break;
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (is_exhaustion(errno))
                std::this_thread::sleep_for(ACCEPT_PAUSE);
            continue;
        }
        UniqueFd socket(fd);
        if (!peer_is_same_user(fd))
            continue;
        if (auto client = start_client(std::move(socket), callback, clock))
            clients.push_back(std::move(*client));
    }
}

void serve_rpc_client(int socket, std::string socket_id, const ActivityCallback& callback,
                      const MonotonicClock& clock) {
    RpcConnection connection(std::move(socket_id), callback, clock);
    std::optional<std::chrono::steady_clock::time_point> deadline =
        std::chrono::steady_clock::now() + RPC_HANDSHAKE_DEADLINE;
    for (;;) {
        auto frame = read_frame(socket, std::exchange(deadline, std::nullopt));
        if (!frame)
            break;
        Outcome outcome = connection.handle(*frame);
        if (outcome.reply &&
            !send_all(socket, encode_frame(outcome.reply->opcode, outcome.reply->payload)))
            break;
        if (outcome.end)
            break;
    }
    connection.finish();
}

} // namespace tarnwick::core::rpc
