#include "core/rpc/server.h"

#include "core/thread.h"
#include "core/utf8.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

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

Result<std::string> start_rpc_server(ActivityCallback callback, MonotonicClock clock) {
    std::filesystem::path directory = rpc_socket_directory();
    for (int n = 0; n < SOCKET_NAMES; ++n) {
        std::string path = (directory / fmt::format("discord-ipc-{}", n)).string();
        UniqueFd listener = listen_at(path);
        if (!listener)
            continue;
        int fd = listener.release();
        auto thread = spawn_thread("rich-presence",
                                   [fd, callback, clock] { rpc_accept_loop(UniqueFd(fd), callback, clock); });
        if (!thread) {
            ::close(fd);
            return std::unexpected(thread.error());
        }
        thread->detach();
        return path;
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

// When descriptors or kernel memory run out, accept fails at once for as long as a connection
// waits in the backlog; it stays there until some are free, so look again after a pause instead
// of spinning.
static constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

void rpc_accept_loop(UniqueFd listener, ActivityCallback callback, MonotonicClock clock) {
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(ACCEPT_BACKOFF);
            continue;
        }
        if (!peer_is_same_user(fd)) {
            ::close(fd);
            continue;
        }
        std::string socket_id = fmt::format("rpc-{}", s_next_connection.fetch_add(1));
        auto thread = spawn_thread("rich-presence-client", [fd, socket_id, callback, clock] {
            rpc_client_thread(UniqueFd(fd), socket_id, callback, clock);
        });
        if (!thread) {
            ::close(fd);
            continue;
        }
        thread->detach();
    }
}

void rpc_client_thread(UniqueFd socket, std::string socket_id, ActivityCallback callback,
                       MonotonicClock clock) {
    serve_rpc_client(std::move(socket), std::move(socket_id), callback, clock);
    callback.reset();
}

void serve_rpc_client(UniqueFd socket, std::string socket_id, const ActivityCallback& callback,
                      const MonotonicClock& clock) {
    RpcConnection connection(std::move(socket_id), callback, clock);
    for (;;) {
        auto frame = read_frame(socket.get());
        if (!frame)
            break;
        Outcome outcome = connection.handle(*frame);
        if (outcome.reply &&
            !send_all(socket.get(), encode_frame(outcome.reply->opcode, outcome.reply->payload)))
            break;
        if (outcome.end)
            break;
    }
    connection.finish();
}

} // namespace tarnwick::core::rpc
