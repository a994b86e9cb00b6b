#pragma once

// A loopback HTTP server on 127.0.0.1 for page tests, serving fixed HTML documents by path on a
// thread of its own from construction to destruction.

#include <httplib.h>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace tarnwick::test {

class PageServer {
  public:
    PageServer(std::initializer_list<std::pair<const char*, const char*>> pages) {
        for (const auto& [path, html] : pages) {
            m_server.Get(path, [html](const httplib::Request&, httplib::Response& response) {
                response.set_content(html, "text/html");
            });
        }
        port = m_server.bind_to_any_port("127.0.0.1");
        m_listener = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~PageServer() {
        m_server.stop();
        m_listener.join();
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port = 0;

  private:
    httplib::Server m_server;
    std::thread m_listener;
};

} // namespace tarnwick::test
