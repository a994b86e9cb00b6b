/*
 * Tests HttpAgent against a LoopbackServer on 127.0.0.1. The fixture registers routes in SetUp,
 * and some of those routes record what a request carried into fixture fields. Each test makes a
 * fresh HttpAgent, calls get, post or get_stream, and checks either the returned response or its
 * error. Statuses from 400 up come back as errors whose is_status() is true and which carry the
 * status, while refused connections, timeouts, unknown schemes, stopped streams and untrusted
 * certificates come back as errors without a status. Two fixtureless tests build their own
 * servers: a TLS server with a fresh self-signed certificate, and a proxy named only through
 * http_proxy.
 */
#include "core/build_config.h"
#include "core/http.h"
#include "core/tests/loopback_server.h"
#include "core/tests/scoped_env.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/x509.h>

using namespace tarnwick::core;
using namespace std::chrono_literals;
using tarnwick::core::testing::LoopbackServer;

class HttpAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler runs on the server thread and fills the fields before the answer is sent, so
        // the test reads them only after get has returned.
        m_server.server.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
            m_user_agent = request.get_header_value("User-Agent");
            m_custom_header = request.get_header_value("X-Probe");
            response.set_header("X-Answer", "yes");
            response.set_content("hello there", "text/plain");
        });
        m_server.server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
        });
        // /moved points its Location at /target, whose visits m_target_hits counts, so a followed
        // redirect would show up as a nonzero count.
        m_server.server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 301;
            response.set_header("Location", "/target");
        });
        m_server.server.Get("/target", [this](const httplib::Request&, httplib::Response& response) {
            // Atomic because the server thread increments it while the test thread reads it.
            ++m_target_hits;
            response.set_content("target", "text/plain");
        });
        // The path is a regular expression and matches[1] holds the digits, so "/status/428"
        // answers status 428 with a body.
        m_server.server.Get("/status/(\\d+)",
                            [](const httplib::Request& request, httplib::Response& response) {
                                response.status = std::stoi(request.matches[1]);
                                response.set_content("error body", "text/plain");
                            });
        m_server.server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
            // 1500ms is longer than both the 300ms read timeout and the 1200ms bound in the
            // transport test, so the agent must give up rather than wait for the answer.
            std::this_thread::sleep_for(1500ms);
            response.set_content("late", "text/plain");
        });
        m_server.server.Get("/file", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("0123456789", "application/octet-stream");
        });
        m_server.start();
    }

    std::string url(std::string_view path) const { return m_server.origin() + std::string(path); }

    LoopbackServer m_server;
    std::string m_user_agent;
    std::string m_custom_header;
    std::atomic<int> m_target_hits{0};
};

TEST_F(HttpAgentTest, GetSendsTheUserAgentAndHeadersAndReadsTheAnswer) {
    // The second argument adds request headers; the route echoes X-Probe back into
    // m_custom_header.
    auto response = HttpAgent().get(url("/hello"), {{"X-Probe", "1"}});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello there");
    // The lowercase name still finds "X-Answer", so header lookup ignores case.
    EXPECT_EQ(response->header("x-answer"), "yes");
    // The caller set no User-Agent, so the agent supplies build_config::USER_AGENT itself.
    EXPECT_EQ(m_user_agent, build_config::USER_AGENT);
    EXPECT_EQ(m_custom_header, "1");
}

TEST_F(HttpAgentTest, PostSendsTheBodyWithItsContentType) {
    auto response = HttpAgent().post(url("/echo"), R"({"a":1})", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // /echo joins the Content-Type and the body with "|", so one comparison checks both.
    EXPECT_EQ(response->body, R"(application/json|{"a":1})");
}

TEST_F(HttpAgentTest, ARedirectIsTheAnswerAndIsNotFollowed) {
    auto response = HttpAgent().get(url("/moved"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 301);
    EXPECT_EQ(response->header("location"), "/target");
    // Zero hits shows the agent never requested the Location it was given.
    EXPECT_EQ(m_target_hits, 0);
}

TEST_F(HttpAgentTest, StatusesFrom400AreHttpErrorsCarryingTheStatus) {
    // 399 sits just below the boundary and comes back as an answer; 400 is the first status that
    // becomes an error.
    for (int status : {399, 400, 404, 428, 429, 503}) {
        auto response = HttpAgent().get(url("/status/" + std::to_string(status)));
        if (status < 400) {
            ASSERT_TRUE(response.has_value()) << status;
            EXPECT_EQ(response->status, status);
            continue;
        }
        ASSERT_FALSE(response.has_value()) << status;
        EXPECT_TRUE(response.error().is_status());
        EXPECT_EQ(response.error().status, status);
    }
}

TEST_F(HttpAgentTest, TransportErrorsAreKeptApartFromHttpErrors) {
    // The server is started and then stopped, which leaves an origin where nothing listens, so
    // connecting is refused.
    LoopbackServer gone;
    gone.start();
    std::string closed = gone.origin() + "/";
    gone.stop();

    struct Case {
        std::string url;
        HttpAgentOptions options;
    };
    // There are three transport failures: a refused connection, a read timeout on /slow, and a
    // scheme the agent does not serve.
    const Case cases[] = {
        {closed, {}},
        {url("/slow"), {.connect_timeout = 2s, .read_timeout = 300ms}},
        {"ftp://127.0.0.1/file", {}},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto response = HttpAgent(c.options).get(c.url);
        ASSERT_FALSE(response.has_value()) << c.url;
        EXPECT_FALSE(response.error().is_status()) << c.url;
        EXPECT_FALSE(response.error().message.empty());
        // /slow answers only after 1500ms, so staying under 1200ms proves the 300ms read timeout
        // cut the request off.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms) << c.url;
    }
}

TEST_F(HttpAgentTest, StreamingGetResumesFromARangeStart) {
    struct Case {
        std::optional<std::uint64_t> range_start;
        long status;
        std::string body;
    };
    // Without a range start the whole file arrives with 200; from start 3 it arrives as "3456789"
    // with 206.
    const Case cases[] = {{std::nullopt, 200, "0123456789"}, {3, 206, "3456789"}};
    for (const auto& c : cases) {
        long head_status = 0;
        std::string received;
        // The head handler gets the status and headers once, and the chunk handler gets the body
        // pieces; both return true to go on.
        auto response = HttpAgent().get_stream(
            url("/file"), {}, c.range_start,
            [&](long status, const HttpHeaders&) {
                head_status = status;
                return true;
            },
            [&](std::string_view chunk) {
                received += chunk;
                return true;
            });
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(head_status, c.status);
        EXPECT_EQ(received, c.body);
        // Streamed bytes reach only the chunk handler, so the returned response's body stays
        // empty.
        EXPECT_TRUE(response->body.empty());
    }
}

TEST_F(HttpAgentTest, StreamingStopsWhenTheHandlerSaysSoAndSkipsErrorBodies) {
    // The head handler may be nullptr, and a chunk handler returning false stops the transfer;
    // this ends as an error without a status.
    auto stopped = HttpAgent().get_stream(url("/file"), {}, std::nullopt, nullptr,
                                          [](std::string_view) { return false; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_FALSE(stopped.error().is_status());

    bool called = false;
    // For a 404 neither handler runs, so the error body is never streamed, and the error carries
    // the status.
    auto failed = HttpAgent().get_stream(
        url("/status/404"), {}, std::nullopt, [&](long, const HttpHeaders&) { return called = true; },
        [&](std::string_view) { return called = true; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status, 404);
    EXPECT_FALSE(called);
}

// A self-signed certificate is not among the system's roots: the agent refuses the server.
TEST(HttpAgentTls, AServerWithoutATrustedCertificateIsATransportError) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

    int hits = 0;
    {
        httplib::SSLServer server(cert, key);
        ASSERT_TRUE(server.is_valid());
        server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
            ++hits;
            response.set_content("secret", "text/plain");
        });
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread thread([&] { server.listen_after_bind(); });
        // The test waits until the server listens; otherwise a refused connection would also be a
        // transport error and would hide the certificate check.
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);

        auto response = HttpAgent().get(fmt::format("https://127.0.0.1:{}/", port));
        ASSERT_FALSE(response.has_value());
        EXPECT_FALSE(response.error().is_status());
        // The message has to mention the certificate, which tells this failure apart from a
        // refused or dropped connection.
        EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
            << response.error().message;
        server.stop();
        thread.join();
    }
    // Read after join, so there is no race; zero shows the handler never ran over the rejected
    // connection.
    EXPECT_EQ(hits, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// A proxy named only in the environment still carries every request, and the user agent and the
// unfollowed redirect go with it: here the host is a name that only the proxy knows.
TEST(HttpAgentProxy, TheEnvironmentsProxyCarriesRequestsForNamesOnlyItKnows) {
    std::mutex mutex;
    std::vector<std::string> targets;
    LoopbackServer proxy;
    // ".*" catches every path, and a proxied request's target is the full URL; the handler runs on
    // the server thread, so it appends under the mutex.
    proxy.server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        targets.push_back(request.target + " " + request.get_header_value("User-Agent"));
        // The 302 points at another URL on the same name; only two targets are expected, so a
        // followed redirect would add a third.
        if (request.target.ends_with("/moved")) {
            response.status = 302;
            response.set_header("Location", "http://only-the-proxy.invalid/elsewhere");
            return;
        }
        response.set_content("via the proxy", "text/plain");
    });
    proxy.start();
    ScopedEnv env;
    // http_proxy names the proxy's origin, and the no_proxy and all_proxy variables, in both
    // cases, are set to std::nullopt so that an inherited value cannot exclude this host or pick
    // another proxy.
    env.set("http_proxy", proxy.origin());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);

    // A .invalid name never resolves, so success shows the request went through the proxy.
    auto answer = HttpAgent().get("http://only-the-proxy.invalid/api/ping");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "via the proxy");
    auto moved = HttpAgent().get("http://only-the-proxy.invalid/moved");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    std::lock_guard lock(mutex);
    const std::string agent = " " + std::string(build_config::USER_AGENT);
    // Each entry is the full target, a space and the User-Agent the proxy saw, in request order.
    EXPECT_EQ(targets, (std::vector<std::string>{"http://only-the-proxy.invalid/api/ping" + agent,
                                                 "http://only-the-proxy.invalid/moved" + agent}));
}
