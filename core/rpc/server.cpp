#include "core/rpc/server.h"

#include "core/thread.h"
#include "core/utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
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

Result<std::string> start_rpc_server(ActivityCallback callback, MonotonicClock clock,
                                     std::size_t max_connections) {
    std::filesystem::path directory = rpc_socket_directory();
    for (int n = 0; n < SOCKET_NAMES; ++n) {
        std::string path = (directory / fmt::format("discord-ipc-{}", n)).string();
        UniqueFd listener = listen_at(path);
        if (!listener)
            continue;
        int fd = listener.release();
        auto thread = spawn_thread("rich-presence", [fd, callback, clock, max_connections] {
            rpc_accept_loop(UniqueFd(fd), callback, clock, max_connections);
        });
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

namespace {

// Counts the connections being served; the accept loop waits for a free one before accepting.
class ConnectionSlots {
  public:
    explicit ConnectionSlots(std::size_t limit) : m_limit(limit) {}
    void acquire() {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_taken < m_limit; });
        ++m_taken;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            --m_taken;
        }
        m_freed.notify_one();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_taken = 0;
    const std::size_t m_limit;
};

// One taken slot, handed to the connection's thread and given back when it ends.
class Slot {
  public:
    explicit Slot(std::shared_ptr<ConnectionSlots> slots) : m_slots(std::move(slots)) { m_slots->acquire(); }
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (m_slots)
            m_slots->release();
    }

  private:
    std::shared_ptr<ConnectionSlots> m_slots;
};

} // namespace

void rpc_accept_loop(UniqueFd listener, ActivityCallback callback, MonotonicClock clock,
                     std::size_t max_connections) {
    // Shared with the detached connection threads, which give their slots back as they end.
    auto slots = std::make_shared<ConnectionSlots>(std::max<std::size_t>(max_connections, 1));
    for (;;) {
        Slot slot(slots);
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
        auto held = std::make_shared<Slot>(std::move(slot));
        auto thread = spawn_thread("rich-presence-client", [fd, socket_id, callback, clock, held] {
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
