#include "capture/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::capture {
namespace {

constexpr uint16_t port = 40123;
constexpr const char* origin = "https://app.example.test";

int status_of(const std::expected<StreamRequest, int>& result) {
    return result ? 0 : result.error();
}

struct Fixture {
    MonoTime now = MonoClock::now();
    CaptureService service{origin, [this] { return now; }};

    std::string ticket(std::string source = "screen:1") {
        auto registered = register_stream(service, StreamRequest{source, 640, 360, 30, 85, false});
        EXPECT_TRUE(registered);
        return registered.value_or("");
    }
};

struct RequestCase {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string path; // "{t}" stands for a fresh ticket
    int expected;     // 0: accepted
};

TEST(CheckStreamRequest, ChecksHostOriginPathAndTicketInOrder) {
    const std::string here = "127.0.0.1:" + std::to_string(port);
    const RequestCase cases[] = {
        {"loopback", here, origin, "/stream/{t}", 0},
        {"localhost", "localhost:" + std::to_string(port), origin, "/stream/{t}", 0},
        {"query", here, origin, "/stream/{t}?x=1", 0},
        {"no port", "127.0.0.1", origin, "/stream/{t}", 403},
        {"other port", "127.0.0.1:1", origin, "/stream/{t}", 403},
        {"capitals", "LOCALHOST:" + std::to_string(port), origin, "/stream/{t}", 403},
        {"ipv6", "[::1]:" + std::to_string(port), origin, "/stream/{t}", 403},
        {"no host", std::nullopt, origin, "/stream/{t}", 403},
        {"control byte", here + "\x01", origin, "/stream/{t}", 403},
        {"no origin", here, std::nullopt, "/stream/{t}", 403},
        {"opaque origin", here, "null", "/stream/{t}", 403},
        {"origin slash", here, std::string(origin) + "/", "/stream/{t}", 403},
        {"origin and bad path", here, "null", "/nowhere", 403},
        {"bare prefix", here, origin, "/stream/", 404},
        {"other segment", here, origin, "/streams/{t}", 404},
        {"unknown ticket", here, origin, "/stream/0123", 404},
        {"encoded ticket", here, origin, "/stream/%41{t}", 404},
        {"empty target", here, origin, "", 404},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::string ticket = f.ticket();
        std::string path = c.path;
        if (auto at = path.find("{t}"); at != std::string::npos)
            path.replace(at, 3, ticket);
        auto result = check_stream_request({c.host, c.origin, path}, port, f.service);
        EXPECT_EQ(status_of(result), c.expected) << c.name;
        if (c.expected == 403) {
            // A refused Host or Origin leaves the ticket usable.
            EXPECT_TRUE(check_stream_request({here, origin, "/stream/" + ticket}, port, f.service)) << c.name;
        }
    }
}

TEST(CheckStreamRequest, TicketIsGoodOnceAndForUnderSixtySeconds) {
    const std::string here = "127.0.0.1:" + std::to_string(port);
    Fixture f;
    std::string first = f.ticket("window:77");
    auto accepted = check_stream_request({here, origin, "/stream/" + first}, port, f.service);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->source_id, "window:77");
    EXPECT_EQ(accepted->max_height, 360u);
    EXPECT_EQ(status_of(check_stream_request({here, origin, "/stream/" + first}, port, f.service)), 404);

    std::string young = f.ticket();
    std::string old = f.ticket();
    f.now += std::chrono::milliseconds(59'999);
    EXPECT_TRUE(check_stream_request({here, origin, "/stream/" + young}, port, f.service));
    f.now += std::chrono::milliseconds(1);
    EXPECT_EQ(status_of(check_stream_request({here, origin, "/stream/" + old}, port, f.service)), 404);
    EXPECT_EQ(f.service.ticket_count(), 0u) << "the expired ticket is removed when named";
}

TEST(RegisterStream, GivesFreshLowerCaseHexAndPurgesOldTickets) {
    Fixture f;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string ticket = f.ticket();
        EXPECT_EQ(ticket.size(), 48u);
        EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
        seen.insert(ticket);
    }
    EXPECT_EQ(seen.size(), 20u);
    f.now += std::chrono::seconds(60);
    f.ticket();
    EXPECT_EQ(f.service.ticket_count(), 1u);
}

TEST(StreamLimit, TwoRunAtOnceAndAnEndedOneFreesItsPlace) {
    Fixture f;
    EXPECT_TRUE(f.service.begin_stream());
    EXPECT_TRUE(f.service.begin_stream());
    EXPECT_FALSE(f.service.begin_stream());
    EXPECT_EQ(f.service.active_streams(), 2u) << "a refused stream leaves the count alone";
    f.service.end_stream();
    EXPECT_TRUE(f.service.begin_stream());
}

TEST(TicketHex, TwoDigitsPerByteInOrder) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(ticket_hex(bytes), "000fa5ff");
}

TEST(StartAudioShare, RefusesAndDropsItsSender) {
    auto [sender, receiver] = make_frame_queue();
    EXPECT_EQ(start_audio_share(true, 1, std::move(sender), MonoClock::now()),
              "sharing sound isn't available on this system");
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);
}

// A client that sends its opening request a line a second never completes it: the service
// closes the connection once the request has taken 5 seconds, not 5 seconds after the last byte.
TEST(StreamService, OpeningRequestMustArriveWithinFiveSeconds) {
    auto started = start_capture_service(origin);
    ASSERT_TRUE(started) << started.error().message;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(started->port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto began = std::chrono::steady_clock::now();
    const std::string opening = "GET /stream/0123 HTTP/1.1\r\n";
    ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(9)) {
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, 1000) > 0) {
            char byte;
            closed = ::recv(fd, &byte, 1, 0) <= 0;
        } else {
            ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        }
    }
    auto took = std::chrono::steady_clock::now() - began;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
}

} // namespace
} // namespace tarnwick::capture
