#pragma once

// Test side of the rich-presence socket: a temporary runtime directory, a clock the test moves,
// a recorder for the callback and a blocking client with time-outs, so a fault fails the test
// instead of hanging it.
#include "core/rpc/server.h"
#include "core/tests/temp_dir.h"
#include "core/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace rpc_test {

using namespace tarnwick::core::rpc;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto TIMEOUT = 10s;

// Not under TMPDIR: tests change it.
inline const std::filesystem::path RUNTIME_PARENT = "/tmp";

class FakeClock {
  public:
    MonotonicClock clock() const {
        return [offset = m_offset] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*offset));
        };
    }
    void advance(std::chrono::milliseconds by) { *m_offset += std::chrono::nanoseconds(by).count(); }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> m_offset =
        std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(1000h).count());
};

// Keeps what the callback received. Its state outlives the test: the server's threads keep the
// callback until the process ends.
class Recorder {
  public:
    ActivityCallback callback() {
        return std::make_shared<const std::function<void(RpcActivity)>>(
            [state = m_state](RpcActivity update) {
                std::lock_guard lock(state->mutex);
                state->updates.push_back(std::move(update));
                state->threads.emplace_back(tarnwick::core::current_thread_name());
                state->changed.notify_all();
            });
    }
    std::vector<RpcActivity> updates() {
        std::lock_guard lock(m_state->mutex);
        return m_state->updates;
    }
    std::vector<std::string> threads() {
        std::lock_guard lock(m_state->mutex);
        return m_state->threads;
    }
    // Waits until at least `count` updates arrived; false on time-out.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, TIMEOUT, [&] { return m_state->updates.size() >= count; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<RpcActivity> updates;
        std::vector<std::string> threads;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct Received {
    std::uint32_t opcode;
    std::string text;
    json value() const { return json::parse(text); }
};

// Readable test names from a case's `name`.
inline auto case_name = [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
};

inline std::string header(std::uint32_t opcode, std::uint32_t length) {
    std::string out;
    for (std::uint32_t value : {opcode, length})
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

class Client {
  public:
    // A socket that connects later: its descriptor is taken now.
    Client() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Client(const std::string& path) : Client() { connect(path); }
    bool connect(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        return m_connected;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_connected(other.m_connected) {}

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool send_text(std::uint32_t opcode, std::string_view text) {
        return send_raw(header(opcode, static_cast<std::uint32_t>(text.size())) + std::string(text));
    }
    bool send(std::uint32_t opcode, const json& value) { return send_text(opcode, value.dump()); }

    // Next frame; none when the server closed the connection (or nothing came in time).
    std::optional<Received> receive() {
        std::string head;
        if (!read_exact(head, 8))
            return std::nullopt;
        auto u32 = [&](int at) {
            std::uint32_t value = 0;
            for (int i = 3; i >= 0; --i)
                value = value << 8 | static_cast<unsigned char>(head[at + i]);
            return value;
        };
        Received out{u32(0), {}};
        if (!read_exact(out.text, u32(4)))
            return std::nullopt;
        return out;
    }

    // True when the server ended the connection (end of stream or reset) without sending more.
    bool closed_by_server() {
        char byte;
        if (!wait_readable())
            return false;
        ssize_t n = ::recv(m_fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::optional<Received> handshake(const std::string& client_id = "123456789012345678") {
        if (!send(0, {{"v", 1}, {"client_id", client_id}}))
            return std::nullopt;
        return receive();
    }
    std::optional<Received> set_activity(const json& args, const json& nonce = "n") {
        if (!send(1, {{"cmd", "SET_ACTIVITY"}, {"args", args}, {"nonce", nonce}}))
            return std::nullopt;
        return receive();
    }

  private:
    bool wait_readable() {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(TIMEOUT).count())) == 1;
    }
    bool read_exact(std::string& out, std::size_t size) {
        out.resize(size);
        std::size_t done = 0;
        while (done < size) {
            if (!wait_readable())
                return false;
            ssize_t n = ::recv(m_fd, out.data() + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

// A running server in a runtime directory of its own.
struct Server {
    TempDir runtime{RUNTIME_PARENT};
    FakeClock time;
    Recorder recorder;
    std::string path;
    std::optional<RunningServer> running; // stopped, its threads joined, before the rest goes

    explicit Server(std::size_t max_connections = MAX_RPC_CONNECTIONS) {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        auto started = start_rpc_server(recorder.callback(), time.clock(), max_connections);
        if (!started)
            throw std::runtime_error(started.error().message);
        path = started->path();
        running = std::move(*started);
    }
    Client connect() const { return Client(path); }
};

} // namespace rpc_test
