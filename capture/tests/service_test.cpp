/*
 * Tests the capture service's gatekeeping and its socket server. `check_stream_request` is judged
 * on Host, Origin, path and one-use tickets from `register_stream`, inside a Fixture whose clock
 * is a settable time point, so ticket ages can be stepped exactly without sleeping. Smaller tests
 * cover the two-stream limit, `ticket_hex` and the refusal of `start_audio_share`. The last tests
 * start a real service and drive it over loopback through `Peer`. They check that slow, idle,
 * malformed or foreign connections are closed without an answer, that an ordinary opening still
 * gets a 404, and that the thread count read from /proc/self/task does not grow.
 */
#include "capture/service.h"
#include "core/tests/other_user.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::capture {
namespace {

// Host headers are accepted only when they name this exact port. `check_stream_request` takes it
// as an argument, so nothing listens on it here.
constexpr uint16_t port = 40123;
// The service is built with this origin, and the Origin header must equal it byte for byte: the
// cases show a trailing slash and the opaque "null" both refused.
constexpr const char* origin = "https://app.example.test";

// Folds the check's outcome into one number so table rows can compare it: 0 for an accepted
// request, otherwise the status carried as the error (403 or 404 in these tests).
int status_of(const std::expected<StreamRequest, int>& result) {
    return result ? 0 : result.error();
}

// `now` is declared before `service`, so it is already set when the service is built with a clock
// that reads it through `this`. Advancing `now` ages tickets instantly.
struct Fixture {
    MonoTime now = MonoClock::now();
    CaptureService service{origin, [this] { return now; }};

    // A failed registration records a test failure but returns an empty ticket, so the case still
    // runs and fails on its own check. The 360 here comes back as `max_height` on acceptance.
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
    // Only the first "{t}" is replaced, so "/stream/%41{t}" becomes a percent sign, two digits and
    // a real ticket. Its expected 404 shows the path is not URL-decoded before lookup.
    std::string path; // "{t}" stands for a fresh ticket
    int expected;     // 0: accepted
};

// Order is shown by "origin and bad path": an opaque Origin with an unknown path gives 403, not
// 404, so Host and Origin are judged before the path.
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
        // A fresh Fixture per row keeps a ticket consumed by one accepted row from affecting the
        // next.
        Fixture f;
        std::string ticket = f.ticket();
        std::string path = c.path;
        if (auto at = path.find("{t}"); at != std::string::npos)
            path.replace(at, 3, ticket);
        auto result = check_stream_request({c.host, c.origin, path}, port, f.service);
        EXPECT_EQ(status_of(result), c.expected) << c.name;
        // Re-presenting the same ticket with good headers must pass, so a 403 never consumes a
        // ticket.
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
    // An accepted ticket is consumed: naming it again gives 404.
    EXPECT_EQ(status_of(check_stream_request({here, origin, "/stream/" + first}, port, f.service)), 404);

    std::string young = f.ticket();
    std::string old = f.ticket();
    // `young` is 59,999 ms old and passes; one more millisecond makes `old` exactly 60,000 ms old,
    // which is refused, so a ticket lives strictly under 60 s.
    f.now += std::chrono::milliseconds(59'999);
    EXPECT_TRUE(check_stream_request({here, origin, "/stream/" + young}, port, f.service));
    f.now += std::chrono::milliseconds(1);
    EXPECT_EQ(status_of(check_stream_request({here, origin, "/stream/" + old}, port, f.service)), 404);
    // `young` was consumed and `old` was removed when looked up expired, leaving none.
    EXPECT_EQ(f.service.ticket_count(), 0u) << "the expired ticket is removed when named";
}

TEST(RegisterStream, GivesFreshLowerCaseHexAndPurgesOldTickets) {
    Fixture f;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string ticket = f.ticket();
        // 48 characters at two hex digits per byte (see `ticket_hex`) means 24 bytes behind each
        // ticket.
        EXPECT_EQ(ticket.size(), 48u);
        EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
        seen.insert(ticket);
    }
    EXPECT_EQ(seen.size(), 20u);
    // All 20 tickets are now 60 s old and expired; registering one more purges them, so only the
    // new ticket is counted.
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
    // Each byte gives two lowercase digits, high nibble first, with a leading zero kept: 0x0f
    // gives "0f".
    EXPECT_EQ(ticket_hex(bytes), "000fa5ff");
}

TEST(StartAudioShare, RefusesAndDropsItsSender) {
    auto [sender, receiver] = make_frame_queue();
    EXPECT_EQ(start_audio_share(true, 1, std::move(sender), MonoClock::now()),
              "sharing sound isn't available on this system");
    // The refused call does not keep the sender, so the receiver sees the queue closed instead of
    // waiting.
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
    // Timing starts after connect, at the first byte of the request.
    auto began = std::chrono::steady_clock::now();
    const std::string opening = "GET /stream/0123 HTTP/1.1\r\n";
    ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    bool closed = false;
    // Each silent second sends another header line, so an idle timer would keep restarting; only a
    // deadline counted from the start can close the connection. The 9 s bound stops the loop if
    // the service never closes.
    while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(9)) {
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, 1000) > 0) {
            char byte;
            // A received byte leaves the loop running; only end of stream or an error counts as
            // closed.
            closed = ::recv(fd, &byte, 1, 0) <= 0;
        } else {
            ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        }
    }
    auto took = std::chrono::steady_clock::now() - began;
    ::close(fd);
    EXPECT_TRUE(closed);
    // The 4.5–7 s window around 5 s allows for the loop's one-second poll steps.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
}

// A connected client of a running service.
class Peer {
  public:
    // A failed connect is stored in `m_connected` instead of thrown, so each test asserts
    // `connected()` where it matters.
    explicit Peer(uint16_t service_port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(service_port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The connection ends with the Peer, and copying is deleted so two Peers never close the same
    // descriptor.
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return m_connected; }
    // A complete WebSocket upgrade with matching Host and Origin but an unknown ticket, so a
    // working service answers 404. Any reply shows the connection was read and handled.
    void send_opening(uint16_t service_port) {
        std::string opening =
            "GET /stream/unknown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_port) +
            "\r\nOrigin: " + origin +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(m_fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    }
    void send_bytes(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The peer's half of the connection ends, as when a page goes away mid-request.
    void stop_sending() { ::shutdown(m_fd, SHUT_WR); }
    // What arrives before the service closes or `wait` passes; nothing when it closed at once.
    std::optional<std::string> answer(std::chrono::milliseconds wait) {
        std::string received;
        // One deadline is fixed up front, so repeated polls share a single total wait.
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wanted{m_fd, POLLIN, 0};
            // The timeout is clamped at 0 once the deadline passes. A timeout returns what has
            // arrived, "" if nothing, which tells "open but silent" apart from the nullopt for
            // "closed with no bytes".
            if (::poll(&wanted, 1, int(std::max<int64_t>(left.count(), 0))) != 1)
                return received; // still open
            char block[512];
            ssize_t got = ::recv(m_fd, block, sizeof block, 0);
            if (got <= 0)
                return received.empty() ? std::nullopt : std::optional(received);
            received.append(block, size_t(got));
        }
    }

  private:
    int m_fd;
    bool m_connected = false;
};

size_t thread_count() {
    // Each entry under /proc/self/task is one thread of this process, so the count changes only
    // when threads start or end.
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Connections that send nothing wait without a thread each, at most MAX_PENDING_HANDSHAKES of
// them: a further one makes the oldest leave, and a page that comes after a crowd is answered.
TEST(StreamService, PendingHandshakesTakeNoThreadAndTheOldestMakesRoom) {
    auto started = start_capture_service(origin);
    ASSERT_TRUE(started) << started.error().message;
    const size_t threads = thread_count();
    std::vector<std::unique_ptr<Peer>> idle;
    for (unsigned i = 0; i < MAX_PENDING_HANDSHAKES; ++i)
        idle.push_back(std::make_unique<Peer>(started->port));
    // Gives the service time to accept every idle connection before the oldest is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(idle.front()->answer(std::chrono::milliseconds(0)), "") << "the oldest is still held";

    Peer newcomer(started->port);
    // One connection over the limit must close the oldest, seen as end of stream with no bytes.
    EXPECT_EQ(idle.front()->answer(std::chrono::seconds(2)), std::nullopt) << "the oldest made room";
    EXPECT_EQ(idle.back()->answer(std::chrono::milliseconds(100)), "") << "the others wait on";
    EXPECT_EQ(thread_count(), threads);

    // 200 more idle connections, each past the limit evicting an older one, before a real page
    // connects.
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<Peer>(started->port));
    Peer page(started->port);
    ASSERT_TRUE(page.connected());
    page.send_opening(started->port);
    auto answer = page.answer(std::chrono::seconds(2));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 404")) << *answer;
    EXPECT_EQ(thread_count(), threads);
}

// What is no WebSocket opening request is closed without an answer, however it arrives, and
// leaves no thread or place behind: a page after them is answered.
TEST(StreamService, BadOpeningsAreClosedUnanswered) {
    auto started = start_capture_service(origin);
    ASSERT_TRUE(started) << started.error().message;
    std::string host = "Host: 127.0.0.1:" + std::to_string(started->port) + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool then_close;
    };
    // Cases: raw bytes, a request cut off by the peer, a GET without upgrade headers, a head that
    // keeps growing, and a request with a body. None may be answered.
    const Case cases[] = {
        {"garbage", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), false},
        {"half a request, then the peer closes", "GET /stream/x HTTP/1.1\r\n" + host, true},
        {"a plain GET", "GET /stream/x HTTP/1.1\r\n" + host + "\r\n", false},
        {"a head longer than any page's", "GET /stream/x HTTP/1.1\r\nX: " + std::string(20000, 'a'), false},
        {"a body", "POST /stream/x HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", false},
    };
    size_t threads = thread_count();
    for (const auto& c : cases) {
        Peer peer(started->port);
        ASSERT_TRUE(peer.connected()) << c.name;
        peer.send_bytes(c.bytes);
        // Shuts only the write half, so the reply or close can still be read.
        if (c.then_close)
            peer.stop_sending();
        EXPECT_EQ(peer.answer(std::chrono::seconds(2)), std::nullopt) << c.name;
    }
    EXPECT_EQ(thread_count(), threads);
    Peer page(started->port);
    page.send_opening(started->port);
    auto answer = page.answer(std::chrono::seconds(2));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 404")) << *answer;
}

// Another user's connection is closed before a byte of it is read: it gets no answer where our
// own gets a 404.
TEST(StreamService, ClosesConnectionsOfOtherUsersUnread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto started = start_capture_service(origin);
    ASSERT_TRUE(started) << started.error().message;
    // The lambda reports 'a' if any reply arrived and 'c' if the connection closed without one.
    auto verdict = verdict_as_other_user([port = started->port] {
        Peer other(port);
        other.send_opening(port);
        return other.answer(std::chrono::seconds(2)) ? 'a' : 'c';
    });
    EXPECT_EQ(verdict, 'c') << "another user's connection must be closed unanswered";

    Peer own(started->port);
    own.send_opening(started->port);
    auto answer = own.answer(std::chrono::seconds(2));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 404")) << *answer;
}

} // namespace
} // namespace tarnwick::capture
