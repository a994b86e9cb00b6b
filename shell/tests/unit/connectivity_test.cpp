/*
 * Runs probe_reachability against a PingServer on a loopback port. It checks the verdict for
 * several statuses, for a body that never ends, and for a port with no server behind it.
 * PingServer answers /api/ping with a fixed status, records the User-Agent, and notes whether the
 * /gone redirect target was requested. Its constructor waits until the listen loop runs, and its
 * destructor stops the server and joins the thread.
 */
#include "shell/connectivity/connectivity.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace tarnwick::shell {
namespace {

// A loopback stand-in for the web app's server, answering /api/ping with a fixed status.
class PingServer {
  public:
    explicit PingServer(int status, bool endless_body = false) : m_endless_body(endless_body) {
        m_server.Get("/api/ping", [this, status](const httplib::Request& request,
                                                 httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_user_agent = request.get_header_value("User-Agent");
            response.status = status;
            // A 301 points at /gone so the test can see whether the probe follows redirects.
            if (status == 301)
                response.set_header("Location", "/gone");
            if (m_endless_body)
                response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return !m_stopping && sink.write("ping\n", 5);
                });
        });
        m_server.Get("/gone", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_followed = true;
            response.status = 404;
        });
        // Binding first gives the port before the server thread starts, so origin() is correct as
        // soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() before the loop runs would be lost, and the join would wait for ever.
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~PingServer() {
        // Set before stop() so a provider still streaming stops writing.
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string user_agent() {
        std::lock_guard lock(m_mutex);
        return m_user_agent;
    }
    bool followed() {
        std::lock_guard lock(m_mutex);
        return m_followed;
    }

  private:
    // Guards m_user_agent and m_followed, which are written on the server thread and read on the
    // test thread.
    std::mutex m_mutex;
    const bool m_endless_body;
    std::atomic<bool> m_stopping = false;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::string m_user_agent;
    bool m_followed = false;
};

TEST(ProbeReachability, AnyAnswerBelow400IsOnline) {
    struct Case {
        int status;
        bool online;
    };
    // Any status below 400 counts as online: 204, 200 and 301 do, 404 and 500 do not.
    for (auto [status, online] :
         {Case{204, true}, Case{200, true}, Case{301, true}, Case{404, false}, Case{500, false}}) {
        PingServer server(status);
        EXPECT_EQ(probe_reachability(server.origin()), online) << status;
        EXPECT_EQ(server.user_agent(), "TarnwickDesktop/3.0.0");
        EXPECT_FALSE(server.followed()) << "a redirect is the answer";
    }
}

TEST(ProbeReachability, AnswersWithoutReadingTheBody) {
    std::future<bool> online; // outlived by the server, whose end also ends a probe still reading
    PingServer server(200, true);
    online = std::async(std::launch::async, [&] { return probe_reachability(server.origin()); });
    // The probe gets a five second bound. A probe that waited for the body to end would never
    // finish, because the body keeps writing until the server stops.
    ASSERT_EQ(online.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the probe waits for a body that never ends";
    EXPECT_TRUE(online.get());
}

TEST(ProbeReachability, NoServerIsOffline) {
    std::string origin;
    {
        // The server is destroyed at the end of this block, so nothing listens on the port when
        // the probe runs.
        PingServer gone(204);
        origin = gone.origin();
    }
    EXPECT_FALSE(probe_reachability(origin));
}

} // namespace
} // namespace tarnwick::shell
