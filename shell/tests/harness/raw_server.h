/*
 * Listens on a loopback port the kernel picks and serves it from one background thread that polls
 * a wake pipe, the listener and every accepted client. Each client's bytes pile up until a blank
 * line ends a request head; the head's first line is recorded and the current answer, if any, is
 * written back. answer and request_lines share m_response and m_lines with that thread through the
 * mutex, while m_clients is touched by the thread alone. Destruction writes a byte to the pipe,
 * joins the thread and only then closes the descriptors.
 */
#pragma once

// A loopback server at the socket level, for what an HTTP library won't do: it records each
// request's head as it arrives and answers it with a fixed text, or never (the connection stays
// open until the server goes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class RawServer {
  public:
    RawServer() {
        // The zeroed address leaves port 0, so bind takes any free port and getsockname reads back
        // which one; the thread starts last, once every field it reads is set.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::pipe2(m_wake, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~RawServer() {
        char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
        for (auto& client : m_clients)
            ::close(client.fd);
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The whole answer to each request from now on; nothing means no answer at all.
    void answer(std::optional<std::string> response) {
        std::lock_guard lock(m_mutex);
        m_response = std::move(response);
    }

    // The request lines ("GET /path HTTP/1.1") in the order they came.
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

  private:
    struct Client {
        int fd;
        std::string head;
    };

    void run() {
        for (;;) {
            // Rebuilt on each pass so that fds[i] matches m_clients[i - 2]; the wake pipe sits
            // first so that shutdown is seen before any client.
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (auto& client : m_clients)
                fds.push_back({client.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            // Any event on the wake pipe ends the thread, even with client data still waiting.
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    m_clients.push_back({fd, ""});
            }
            // A client accepted on this pass is appended after fds was built, so it is first read
            // on the next pass and the index offset still holds.
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents)
                    read_from(m_clients[i - 2]);
            // Clients are dropped only after the loop, so the fds/m_clients indices stay aligned
            // while it runs.
            std::erase_if(m_clients, [](const Client& client) { return client.fd < 0; });
        }
    }

    void read_from(Client& client) {
        char buffer[4096];
        ssize_t got = ::read(client.fd, buffer, sizeof buffer);
        // Zero or an error means the peer closed or failed; setting fd to -1 marks the client for
        // removal in run.
        if (got <= 0) {
            ::close(std::exchange(client.fd, -1));
            return;
        }
        client.head.append(buffer, size_t(got));
        // Handles several heads that arrive in one read, so two pipelined requests record two
        // lines; any bytes after the last blank line stay buffered as the start of the next head.
        for (auto end = client.head.find("\r\n\r\n"); end != std::string::npos;
             end = client.head.find("\r\n\r\n")) {
            std::string line = client.head.substr(0, client.head.find("\r\n"));
            client.head.erase(0, end + 4);
            std::optional<std::string> response;
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
                // The answer is copied under the lock and written outside it, so a slow write
                // never blocks answer or request_lines.
                response = m_response;
            }
            if (response)
                (void)!::write(client.fd, response->data(), response->size());
        }
    }

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::vector<Client> m_clients; // the server thread's
    mutable std::mutex m_mutex;
    std::optional<std::string> m_response;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

} // namespace tarnwick::testing
