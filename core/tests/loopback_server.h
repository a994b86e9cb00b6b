#pragma once

#include <chrono>
#include <httplib.h>
#include <string>
#include <thread>

namespace tarnwick::core::testing {

// A cpp-httplib server on 127.0.0.1 at a free port, serving from its own thread until destroyed.
// Register routes on `server` before calling start().
class LoopbackServer {
  public:
    httplib::Server server;

    ~LoopbackServer() { stop(); }

    // Binds, starts serving and waits until the listener runs; returns the port.
    int start() {
        bind();
        serve();
        return m_port;
    }

    // The two halves of start(), for a test that forks between them: connections queue from bind()
    // on, and the child is forked before the serving thread exists.
    int bind() { return m_port = server.bind_to_any_port("127.0.0.1"); }
    void serve() {
        m_thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        if (!m_thread.joinable())
            return;
        server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_port = 0;
    std::thread m_thread;
};

} // namespace tarnwick::core::testing
