// The program's local listeners under floods from the same user, and against another user: the
// stream port, the rich-presence socket and the single-instance port, in the whole program under
// Xvfb and openbox. It raises its descriptor limit at start, so what bounds its descriptors and
// threads under a flood is each listener's cap. The page hands the stream's address to the test,
// which opens it as a page would, or as a hostile one would.
#include "capture/service.h"
#include "core/descriptor_limit.h"
#include "core/rpc/frame.h"
#include "core/rpc/server.h"
#include "core/tests/other_user.h"
#include "picker_steps.h"
#include "shell/app/single_instance.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/un.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
// How long the service gives a page to take a message before it drops it.
static constexpr auto SEND_DEADLINE = 5s;

static constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%;background:#2f7d5b">share</button>
<script>
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
// The stream's address goes to the test, which opens it itself.
const Socket = window.WebSocket;
window.WebSocket = function (url) {
  if (!String(url).includes("/stream/")) return new Socket(url);
  report("stream", {url: String(url)});
  return {close() {}, send() {}};
};
document.getElementById("go").onclick = () =>
  navigator.mediaDevices.getDisplayMedia({video: {height: 720, frameRate: 30}}).catch(() => {});
report("ready");
</script></body></html>)";

// Descriptors and threads of a process.
struct Census {
    size_t descriptors = 0;
    size_t threads = 0;
};

static size_t entries(const std::filesystem::path& folder) {
    std::error_code error;
    auto it = std::filesystem::directory_iterator(folder, error);
    return error ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

static Census census(pid_t pid) {
    auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    return {entries(proc / "fd"), entries(proc / "task")};
}

// The most descriptors and threads seen over a while: at rest, or while a flood is taken in.
static Census peak_census(pid_t pid, std::chrono::milliseconds span = 2s) {
    Census peak = census(pid);
    for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        Census now = census(pid);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.threads = std::max(peak.threads, now.threads);
    }
    return peak;
}

// What the program opens and starts of its own accord meanwhile (the web view's connections, a
// worker), above what a listener's cap lets a flood take.
static constexpr size_t CHURN = 16;

static void print_figures(const std::string& what, const Census& c) {
    std::printf("figures: %s: %zu descriptors, %zu threads\n", what.c_str(), c.descriptors, c.threads);
}

// Whether the process has a thread of this name.
static bool has_thread(pid_t pid, const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / std::to_string(pid) / "task", error))
        if (read_file(task.path() / "comm") == name + "\n")
            return true;
    return false;
}

// Sockets the test holds open; closed when it goes.
class Held {
  public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        for (int fd : m_fds)
            ::close(fd);
    }
    void add(int fd) { m_fds.push_back(fd); }
    size_t size() const { return m_fds.size(); }

  private:
    std::vector<int> m_fds;
};

static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// `count` connections to a loopback port, without waiting for any; every `garbage_every`-th one
// (none for 0) sends bytes that are no opening request.
static constexpr char GARBAGE[] = "\x16\x03\x01\x02\x00 GET /stream/ HTTP/1.1\r\nX\0\r\n\r\n";

static void flood_tcp(Held& held, uint16_t port, size_t count, size_t garbage_every = 0) {
    sockaddr_in address = loopback(port);
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        held.add(fd);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (garbage_every && i % garbage_every == 0) {
            pollfd wanted{fd, POLLOUT, 0};
            if (::poll(&wanted, 1, 100) == 1)
                (void)::send(fd, GARBAGE, sizeof GARBAGE - 1, MSG_NOSIGNAL);
        }
    }
}

static void flood_unix(Held& held, const std::string& path, size_t count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        held.add(fd);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
}

// The stream's address as the page got it.
struct StreamAddress {
    uint16_t port = 0;
    std::string target;
};

// A WebSocket client of the stream, raw, so that it can stop reading.
class StreamClient {
  public:
    // Connects and sends the opening request; `receive_buffer` (bytes) shrinks the socket's
    // receive buffer first.
    StreamClient(const StreamAddress& stream, const std::string& origin, int receive_buffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address = loopback(stream.port);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        std::string opening =
            "GET " + stream.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(stream.port) +
            "\r\nOrigin: " + origin +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        m_connected = ::send(m_fd, opening.data(), opening.size(), MSG_NOSIGNAL) == ssize_t(opening.size());
    }
    ~StreamClient() { ::close(m_fd); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // The status line of the answer, once its head is whole.
    std::optional<std::string> status(std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_connected && m_received.find("\r\n\r\n") == std::string::npos)
            if (!receive(deadline))
                return std::nullopt;
        size_t head = m_received.find("\r\n\r\n");
        if (head == std::string::npos)
            return std::nullopt;
        std::string line = m_received.substr(0, m_received.find("\r\n"));
        m_received.erase(0, head + 4);
        return line;
    }

    // How many picture messages (kind 1) arrive within the time-out, up to `wanted`.
    size_t pictures(size_t wanted, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t seen = 0;
        while (seen < wanted) {
            auto message = next_message(deadline);
            if (!message)
                break;
            if (!message->empty() && (*message)[0] == 1)
                ++seen;
        }
        return seen;
    }

  private:
    bool receive(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd wanted{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wanted, 1, int(left.count())) != 1)
            return false;
        char block[65536];
        ssize_t got = ::recv(m_fd, block, sizeof block, 0);
        if (got <= 0)
            return false;
        m_received.append(block, size_t(got));
        return true;
    }

    bool have(size_t bytes, std::chrono::steady_clock::time_point deadline) {
        while (m_received.size() < bytes)
            if (!receive(deadline))
                return false;
        return true;
    }

    // The payload of the next server message (unmasked, one frame each).
    std::optional<std::string> next_message(std::chrono::steady_clock::time_point deadline) {
        if (!have(2, deadline))
            return std::nullopt;
        uint64_t length = uint8_t(m_received[1]) & 0x7f;
        size_t head = 2;
        if (length >= 126) {
            size_t extra = length == 126 ? 2 : 8;
            if (!have(2 + extra, deadline))
                return std::nullopt;
            length = 0;
            for (size_t i = 0; i < extra; ++i)
                length = length << 8 | uint8_t(m_received[2 + i]);
            head += extra;
        }
        if (!have(head + length, deadline))
            return std::nullopt;
        std::string payload = m_received.substr(head, length);
        m_received.erase(0, head + length);
        return payload;
    }

    int m_fd;
    bool m_connected = false;
    std::string m_received;
};

// The floods hold this many sockets on the test's side, far more than a desktop's soft limit.
static constexpr rlim_t TEST_DESCRIPTORS = 4000;

class Flood : public ::testing::Test {
  protected:
    void SetUp() override {
        auto limit = tarnwick::core::raise_descriptor_limit();
        ASSERT_TRUE(limit) << limit.error().message;
        ASSERT_GE(*limit, TEST_DESCRIPTORS) << "the hard descriptor limit is too low for the floods";
        server.set_file("/app", PAGE, "text/html; charset=utf-8");
        write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
        std::filesystem::create_directories(runtime());
        command_output("xsetroot -solid '#336699'");
    }
    void TearDown() override {
        if (HasFailure() && m_program) {
            std::fprintf(stderr, "--- program output\n%s\n", m_program->log().c_str());
            std::fprintf(stderr, "--- log file\n%s\n", log_file().c_str());
        }
    }

    std::filesystem::path runtime() const { return home.root() / "run"; }
    std::string log_file() const { return read_file(home.cache_dir() / "tarnwick.log"); }
    bool logged(const std::string& text) const { return log_file().find(text) != std::string::npos; }
    size_t log_count(const std::string& text) const { return occurrences(log_file(), text); }

    // Another build's program in its place, for figures to compare with.
    static std::string executable() {
        const char* other = std::getenv("TARNWICK_FLOOD_PROGRAM");
        return other && *other ? other : TARNWICK_TEST_PROGRAM;
    }

    Program& program() { return *m_program; }

    // Starts the program and waits until the page and the rich-presence server are up.
    std::string start() {
        m_program = std::make_unique<Program>(
            home, std::vector<std::string>{},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime()}}, executable());
        auto window = x11::wait_for_window(PAGE_TITLE);
        EXPECT_TRUE(window);
        EXPECT_TRUE(server.wait_for_report("ready"));
        EXPECT_TRUE(eventually([&] { return logged("Rich Presence on "); }));
        // A frame of the page beside where the click goes (its label is there), so that it lands in it.
        EXPECT_TRUE(window && wait_for_colour(*window, 400, 350, PAGE_BUTTON_COLOUR))
            << "the page never showed";
        return window.value_or("");
    }

    // Asks to share from the page, picks the screen, and gives the address the page got.
    std::optional<StreamAddress> share(const std::string& main) {
        auto picker = ask_to_share(main, [this] { return log_count("capture sources in"); });
        if (!picker)
            return std::nullopt;
        pick(*picker, SCREEN_TAB);
        auto reported = server.wait_for_report("stream");
        if (!reported)
            return std::nullopt;
        std::smatch match;
        std::string url = (*reported)["url"];
        if (!std::regex_match(url, match, std::regex(R"(ws://127\.0\.0\.1:(\d+)(/stream/.+))")))
            return std::nullopt;
        return StreamAddress{uint16_t(std::stoi(match[1])), match[2]};
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> m_program;
};

TEST_F(Flood, TheStreamPortOutlivesAFloodAndThenServesAPage) {
    std::string main = start();
    auto stream = share(main);
    ASSERT_TRUE(stream) << "the page got no stream address";
    const Census rest = peak_census(program().pid(), 1s); // what it opens of its own meanwhile too
    print_figures("stream service started, at rest", rest);

    // The handshakes under way are the only thing a connection gets, and no thread.
    Held flood;
    flood_tcp(flood, stream->port, 3000, 3);
    const Census flooded = peak_census(program().pid());
    ASSERT_TRUE(program().running()) << "the flood ended the program";
    print_figures("3,000 connections on the stream port", flooded);
    EXPECT_GE(flooded.descriptors, rest.descriptors + tarnwick::capture::MAX_PENDING_HANDSHAKES / 2)
        << "the flood never reached the service";
    EXPECT_LE(flooded.descriptors, rest.descriptors + tarnwick::capture::MAX_PENDING_HANDSHAKES + CHURN);
    EXPECT_LE(flooded.threads, rest.threads + CHURN) << "threads grew with the flood";

    StreamClient page(*stream, server.origin());
    auto status = page.status();
    ASSERT_TRUE(status) << "no answer to the page while the flood is held";
    EXPECT_EQ(status->substr(0, 12), "HTTP/1.1 101") << *status;
    EXPECT_GE(page.pictures(2), 2u);
    const Census streaming = census(program().pid());
    print_figures("the flood held, one stream", streaming);
    EXPECT_LE(streaming.descriptors, rest.descriptors + tarnwick::capture::MAX_PENDING_HANDSHAKES +
                                         tarnwick::capture::MAX_STREAMS + CHURN);
    EXPECT_LE(streaming.threads, rest.threads + CHURN);
    EXPECT_TRUE(program().running());
}

TEST_F(Flood, AnotherUsersConnectionGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string main = start();
    auto stream = share(main);
    ASSERT_TRUE(stream) << "the page got no stream address";
    std::string origin = server.origin();
    auto verdict = verdict_as_other_user([&] {
        StreamClient other(*stream, origin);
        return other.status(3s) ? 'a' : 'n'; // an answer, or none
    });
    EXPECT_EQ(verdict, 'n') << "another user's connection must get no answer";

    // The ticket was not touched: our own page still opens the stream with it.
    StreamClient page(*stream, origin);
    auto status = page.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->substr(0, 12), "HTTP/1.1 101") << *status;
    EXPECT_GE(page.pictures(1), 1u);
}

TEST_F(Flood, APageThatStopsReadingIsDroppedAndTheCaptureStops) {
    std::string main = start();
    auto stream = share(main);
    ASSERT_TRUE(stream) << "the page got no stream address";
    // A busy screen of fine patterns, so that large frames keep coming and the buffers fill.
    std::atomic<bool> painting = true;
    std::thread painter([&] {
        for (int i = 0; painting; ++i)
            command_output(i % 2 ? "xsetroot -mod 2 2 -fg red -bg blue"
                                 : "xsetroot -mod 3 3 -fg white -bg black");
    });
    StreamClient stalled(*stream, server.origin(), 4096);
    auto status = stalled.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->substr(0, 12), "HTTP/1.1 101") << *status;
    ASSERT_TRUE(eventually([&] { return has_thread(program().pid(), "capture"); }, 5s));
    auto stopped_reading = std::chrono::steady_clock::now();
    // The socket's buffers fill within a few frames; the deadline runs from then.
    bool dropped =
        eventually([&] { return logged("dropped a page that stopped reading"); }, SEND_DEADLINE + 10s);
    painting = false;
    painter.join();
    ASSERT_TRUE(dropped) << "the stalled page was never dropped";
    auto took = std::chrono::steady_clock::now() - stopped_reading;
    std::printf("figures: the stalled page was dropped %lld ms after it stopped reading\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, SEND_DEADLINE + 8s);
    EXPECT_TRUE(eventually([&] { return logged("stopped sharing screen:"); }, 2s));
    // No client is left: the capture thread has ended, so its clock no longer rises.
    EXPECT_TRUE(eventually([&] { return !has_thread(program().pid(), "capture"); }, 3s));
    EXPECT_TRUE(program().running());
}

TEST_F(Flood, HandOverStaysFirstWhileTheOtherListenersAreFlooded) {
    using tarnwick::core::rpc::MAX_RPC_CONNECTIONS;
    using tarnwick::shell::MAX_INSTANCE_CONNECTIONS;
    start();
    const Census rest = peak_census(program().pid(), 1s); // what it opens of its own meanwhile too
    print_figures("at rest", rest);
    std::string socket = (runtime() / "discord-ipc-0").string();
    // A thread and a descriptor for each connection served, up to the server's cap.
    Held ipc;
    flood_unix(ipc, socket, 1200);
    const Census ipc_flooded = peak_census(program().pid());
    ASSERT_TRUE(program().running());
    print_figures("1,200 idle connections on the rich-presence socket", ipc_flooded);
    EXPECT_GE(ipc_flooded.descriptors, rest.descriptors + MAX_RPC_CONNECTIONS / 2)
        << "the flood never reached the server";
    EXPECT_LE(ipc_flooded.descriptors, rest.descriptors + MAX_RPC_CONNECTIONS + CHURN);
    EXPECT_LE(ipc_flooded.threads, rest.threads + MAX_RPC_CONNECTIONS + CHURN)
        << "threads grew with the flood";
    // A descriptor for each connection read, up to the listener's table, and no thread.
    Held guard;
    flood_tcp(guard, home.instance_port(), 2000);
    const Census both_flooded = peak_census(program().pid());
    ASSERT_TRUE(program().running());
    print_figures("and 2,000 on the single-instance port", both_flooded);
    EXPECT_LE(both_flooded.descriptors,
              rest.descriptors + MAX_RPC_CONNECTIONS + MAX_INSTANCE_CONNECTIONS + CHURN);
    EXPECT_LE(both_flooded.threads, rest.threads + MAX_RPC_CONNECTIONS + CHURN)
        << "threads grew with the flood";

    Program second(home, {"tarnwick://channels/5/6"}, {{"XDG_RUNTIME_DIR", runtime()}}, executable());
    EXPECT_EQ(second.wait_exit(5s), 0);
    auto took = std::chrono::steady_clock::now() - second.started_at;
    std::printf("figures: the second start ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(server.wait_for_path("GET", "/channels/5/6", 10s)) << "the link never reached the first";

    // A game that connects now is answered once the idle connections ahead of it, served a cap's
    // worth at a time, have run out their handshake time.
    int game = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(game, 0) << std::strerror(errno);
    ipc.add(game);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(game, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    namespace rpc = tarnwick::core::rpc;
    ASSERT_TRUE(tarnwick::core::send_all(
        game, rpc::encode_frame(rpc::Opcode::Handshake, {{"v", 1}, {"client_id", "123456789012345678"}})));
    const auto queue = (1200 / MAX_RPC_CONNECTIONS + 2) * rpc::RPC_HANDSHAKE_DEADLINE;
    auto reply = rpc::read_frame(game, std::chrono::steady_clock::now() + queue);
    ASSERT_TRUE(reply) << "the flooded socket never answered a new client: " << reply.error().message;
    EXPECT_EQ(reply->payload["evt"], "READY") << reply->payload;
    EXPECT_TRUE(program().running());
}
