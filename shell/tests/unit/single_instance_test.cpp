/*
 * Tests the single-instance handover: a second start parses its arguments, sends one tab-separated
 * line to a listener on a loopback port, and the listener answers and posts window events. Free
 * functions that parse the port, request lines and arguments are checked against tables. The
 * InstanceProtocol fixture gives each test its own port through TARNWICK_INSTANCE_PORT, starts a
 * real listener that posts into a queue, and drives it with raw sockets or the real client. Tests
 * that need a process of another user skip when none can be started.
 */
#include "core/tests/other_user.h"
#include "core/tests/temp_dir.h"
#include "shell/app/single_instance.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

using namespace tarnwick::shell;
using namespace std::chrono_literals;

static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls about every 10 ms for up to 500 tries, roughly 5 s, then checks once more, so the result
// always reflects the latest state.
template <typename Predicate> static bool eventually(Predicate predicate) {
    for (int i = 0; i < 500 && !predicate(); ++i)
        std::this_thread::sleep_for(10ms);
    return predicate();
}

// 38917 is what unset or rejected text yields. One leading '+' and leading zeros are accepted
// ("0080" gives 80), but a bare or doubled sign, spaces, a minus sign, trailing letters, values
// above 65535 and numbers too large for any integer are not.
TEST(InstancePort, AcceptsOnlyPlainDecimalNumbersInRange) {
    struct Case {
        const char* value;
        std::uint16_t port;
    } cases[] = {
        {nullptr, 38917},  {"", 38917},     {"40000", 40000},
        {"+40000", 40000}, {"0", 0},        {"65535", 65535},
        {"65536", 38917},  {"-1", 38917},   {"abc", 38917},
        {"12a", 38917},    {" 123", 38917}, {"+", 38917},
        {"++1", 38917},    {"0080", 80},    {"99999999999999999999", 38917},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_instance_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

// The token must open the line exactly and in this case. Tabs split it into command and link, and
// the link is everything after the second tab with surrounding whitespace trimmed, including CR,
// U+3000 and U+00A0, while inner tabs stay. A line with no newline still parses, and a token alone
// gives an empty command.
TEST(InstanceRequest, ParsesTokenCommandAndLink) {
    struct Case {
        std::string line;
        std::optional<InstanceRequest> request;
    } cases[] = {
        {"tarnwick-native/1\tshow\t\n", InstanceRequest{"show", ""}},
        {"tarnwick-native/1\tping\t\n", InstanceRequest{"ping", ""}},
        {"tarnwick-native/1\tshow\ttarnwick://channels/1/2\n",
         InstanceRequest{"show", "tarnwick://channels/1/2"}},
        {"tarnwick-native/1\tshow\t  a\tb \t \n", InstanceRequest{"show", "a\tb"}},
        {"tarnwick-native/1\tshow\t   \n", InstanceRequest{"show", ""}},
        {"tarnwick-native/1\tshow", InstanceRequest{"show", ""}},
        {"tarnwick-native/1\n", InstanceRequest{"", ""}},
        {"tarnwick-native/1\tshow\tx\u3000\u00a0\r\n", InstanceRequest{"show", "x"}},
        {"tarnwick-native/2\tshow\t\n", std::nullopt},
        {"Tarnwick-native/1\tshow\t\n", std::nullopt},
        {" tarnwick-native/1\tshow\t\n", std::nullopt},
        {"tarnwick-native/1x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = parse_instance_request(c.line);
        ASSERT_EQ(request.has_value(), c.request.has_value()) << c.line;
        if (request) {
            EXPECT_EQ(request->command, c.request->command) << c.line;
            EXPECT_EQ(request->link, c.request->link) << c.line;
        }
    }
}

// Only arguments that begin with the exact, case-sensitive "tarnwick:" count as links, so the
// https one is skipped and "tarnwick:" alone is taken. The hidden flag must be exactly "--hidden".
TEST(InstanceRequest, ArgumentScans) {
    std::vector<std::string> args{"--foo", "https://x.example", "tarnwick://invite/abc", "tarnwick:second"};
    EXPECT_EQ(handover_link(args), "tarnwick://invite/abc");
    EXPECT_FALSE(has_hidden_flag(args));
    std::vector<std::string> bare{"tarnwick:", "--hidden"};
    EXPECT_EQ(handover_link(bare), "tarnwick:");
    EXPECT_TRUE(has_hidden_flag(bare));
    std::vector<std::string> near{"Tarnwick://x", "--hidden=1", "tarnwick"};
    EXPECT_EQ(handover_link(near), "");
    EXPECT_FALSE(has_hidden_flag(near));
    EXPECT_EQ(instance_request_line("show", ""), "tarnwick-native/1\tshow\t\n");
}

// whole_line false means the read stopped at the cap before a newline. A cut or non-UTF-8 link is
// dropped but its command still counts, a non-UTF-8 or unterminated command becomes empty, and the
// token check still rejects lines that start badly.
TEST(InstanceRequest, LinesOverTheCapOrNotUtf8StillCountByTheirCommand) {
    std::string long_link(70000, 'a');
    struct Case {
        std::string received;
        bool whole_line;
        std::optional<InstanceRequest> request;
    } cases[] = {
        {"tarnwick-native/1\tshow\ttarnwick://x\n", true, InstanceRequest{"show", "tarnwick://x"}},
        {"tarnwick-native/1\tshow\t\xff\xfe\n", true, InstanceRequest{"show", ""}},
        {"tarnwick-native/1\tping\t\xff\n", true, InstanceRequest{"ping", ""}},
        {"tarnwick-native/1\tshow\t" + long_link, false, InstanceRequest{"show", ""}},
        {"tarnwick-native/1\t" + long_link, false, InstanceRequest{"", ""}},
        {"tarnwick-native/1\t\xff\t\n", true, InstanceRequest{"", ""}},
        {"tarnwick-native/2\tshow\t\xff\n", true, std::nullopt},
        {"\xfftarnwick-native/1\tshow\t\n", true, std::nullopt},
        {long_link, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = parse_received_request(c.received, c.whole_line);
        std::string shown = c.received.substr(0, 40);
        ASSERT_EQ(request.has_value(), c.request.has_value()) << shown;
        if (request) {
            EXPECT_EQ(request->command, c.request->command) << shown;
            EXPECT_EQ(request->link, c.request->link) << shown;
        }
    }
}

TEST(InstanceRequest, LinksThatCannotTravelInALine) {
    // The line for ("show", "") is 24 bytes, so fits is 65512 'a's and its line is exactly 65536
    // bytes; one more byte puts the line over the cap.
    std::string fits(65536 - instance_request_line("show", "").size(), 'a');
    struct Case {
        std::string link;
        bool sendable;
    } cases[] = {
        {"", true},
        {"tarnwick://invite/abc", true},
        {"tarnwick://a\tb", true},
        {"tarnwick://\xc3\xa9", true},
        {fits, true},
        {fits + "a", false},
        {"tarnwick://\xff", false},
        {"tarnwick://a\nfile:///etc/passwd", false},
    };
    // A link is sendable when no reason comes back. Tabs and valid UTF-8 pass, while invalid bytes
    // and an embedded newline, which would end the line early, do not.
    for (const auto& c : cases)
        EXPECT_EQ(!unsendable_link_reason("show", c.link), c.sendable) << c.link.substr(0, 40);
}

// A real listener on a free loopback port of its own, with a queue that stands in for the loop.
class InstanceProtocol : public ::testing::Test {
  protected:
    // Each test gets its own port, and TARNWICK_ALLOW_MULTIPLE is cleared so that a value left
    // over from another test cannot skip the handover.
    void SetUp() override {
        m_port = free_port();
        ::setenv("TARNWICK_INSTANCE_PORT", std::to_string(m_port).c_str(), 1);
        ::unsetenv("TARNWICK_ALLOW_MULTIPLE");
    }

    static std::uint16_t free_port() {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        // The zeroed sin_port asks the kernel for any unused port. The socket closes when fd goes
        // out of scope, freeing the port for the listener.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Listens with a backlog of 4, so connections complete in the kernel without any accept. This
    // stands in for an instance that holds the port but never answers, until the returned fd is
    // destroyed.
    UniqueFd occupy_port() const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = instance_address();
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        return fd;
    }

    // The listener posts its events through the proxy into m_queue, where next_event reads them.
    void start_listener() {
        m_listener = start_instance_listener(EventLoopProxy(m_queue));
        ASSERT_TRUE(m_listener);
    }

    // What the second-start client made of it.
    static std::string handover(std::vector<std::string> args = {}) {
        // An error becomes "refused" with its message. Otherwise true means a listener replied as
        // expected and false means none did.
        auto result = forward_to_running_instance(args);
        if (!result)
            return "refused: " + result.error().message;
        return *result ? "handed over" : "no instance";
    }

    // Sends raw bytes; gives the reply, or none when the listener closed without one.
    std::optional<std::string> exchange(std::string_view request,
                                        std::chrono::milliseconds pause = 0ms) const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = instance_address();
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(pause);
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        // MSG_NOSIGNAL on the send keeps a listener that already closed from raising SIGPIPE. The
        // 5 s read bounds the wait, and an empty reply is counted as no reply.
        auto reply = read_line(fd.get(), 5s);
        if (!reply || reply->empty())
            return std::nullopt;
        return *reply;
    }

    // The next event the listener sent, waiting a little for it.
    std::optional<UserEvent> next_event() const {
        // Waits up to 100 tries of 5 ms, about half a second, before deciding no event came.
        for (int i = 0; i < 100; ++i) {
            if (auto event = m_queue->pop())
                return event;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    std::optional<std::string> shown_link() const {
        auto event = next_event();
        EXPECT_TRUE(event && std::holds_alternative<events::ShowWindow>(*event));
        // Gives a marker string rather than nullopt when no show event arrives, so it cannot match
        // a test expecting a show with no link.
        if (!event || !std::holds_alternative<events::ShowWindow>(*event))
            return "(no show event)";
        return std::get<events::ShowWindow>(*event).link;
    }

    std::uint16_t m_port = 0;
    std::shared_ptr<window::UserEventQueue<UserEvent>> m_queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    // Declared last so it is destroyed first, while m_queue, which it posts into, still exists.
    std::optional<tarnwick::core::Worker> m_listener; // stops before the rest goes
};

TEST_F(InstanceProtocol, SecondStartHandsOverItsLink) {
    start_listener();
    EXPECT_EQ(handover({"tarnwick://channels/1/2"}), "handed over");
    EXPECT_EQ(shown_link(), "tarnwick://channels/1/2");

    // A start without a link still shows the window; the event simply carries no link.
    EXPECT_EQ(handover(), "handed over");
    EXPECT_EQ(shown_link(), std::nullopt);
}

TEST_F(InstanceProtocol, HiddenSecondStartOnlyPings) {
    start_listener();
    // With --hidden the client sends only a ping, which is answered but posts no event even though
    // a link was given.
    EXPECT_EQ(handover({"--hidden", "tarnwick://channels/1/2"}), "handed over");
    EXPECT_FALSE(next_event());
}

TEST_F(InstanceProtocol, RepliesOnlyToTheToken) {
    start_listener();
    struct Case {
        std::string request;
        bool replied;
    } cases[] = {
        {"tarnwick-native/1\n", true},
        {"tarnwick-native/1\tshow\tlink\twith\ttabs\n", true},
        {"tarnwick-native/0\tshow\t\n", false},
        {"hello\n", false},
        {"\n", false},
        {"tarnwick-native/9" + std::string(70000, 'x') + "\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.request),
                  c.replied ? std::optional<std::string>("tarnwick-native/1 ok\n") : std::nullopt)
            << c.request.substr(0, 40);
    // Only the tabs case produced a show, and the inner tabs of its link survived.
    EXPECT_EQ(shown_link(), "link\twith\ttabs");
    EXPECT_FALSE(next_event());
}

// The listener side of the cut or non-UTF-8 rule: the show still happens, without a link.
TEST_F(InstanceProtocol, ALineWithABadOrOverlongLinkStillGetsItsShow) {
    start_listener();
    for (std::string request : {std::string("tarnwick-native/1\tshow\t\xff\xfe\n"),
                                "tarnwick-native/1\tshow\ttarnwick://" + std::string(70000, 'x') + "\n"}) {
        EXPECT_EQ(exchange(request), "tarnwick-native/1 ok\n") << request.substr(0, 40);
        EXPECT_EQ(shown_link(), std::nullopt);
    }
}

TEST_F(InstanceProtocol, AnUnsendableLinkIsDroppedAndTheInstanceStillShown) {
    start_listener();
    for (std::string link : {std::string("tarnwick://\xff"), "tarnwick://" + std::string(70000, 'x'),
                             std::string("tarnwick://invite/a\nb")}) {
        ::testing::internal::CaptureStderr();
        // The client drops the link itself, warns on stderr and still sends a show.
        EXPECT_EQ(handover({link}), "handed over");
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("the link is not handed over"),
                  std::string::npos);
        EXPECT_EQ(shown_link(), std::nullopt);
    }
}

TEST_F(InstanceProtocol, IdleConnectionsDoNotDelayAHandOver) {
    start_listener();
    std::vector<UniqueFd> idle;
    sockaddr_in address = instance_address();
    for (int i = 0; i < 50; ++i) {
        idle.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(idle.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ::send(idle.back().get(), "tarnwick-native/1", 17, 0); // and one that stops mid-line
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(handover({"tarnwick://channels/1/2"}), "handed over");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(shown_link(), "tarnwick://channels/1/2");
}

TEST_F(InstanceProtocol, ConnectionsFromAnotherUserAreClosedUnanswered) {
    if (auto reason = OtherUserProcess::unavailable())
        GTEST_SKIP() << *reason;
    start_listener();
    TempDir temp;
    // bash's /dev/tcp opens the connection. "exit 9" marks a failed connect, and cat copies any
    // reply into the output file.
    auto script = fmt::format("exec 3<>/dev/tcp/127.0.0.1/{} || exit 9; "
                              "printf 'tarnwick-native/1\\tshow\\ttarnwick://invite/x\\n' >&3; exec cat <&3",
                              m_port);
    // The same script as this user is answered: it is the other user that is refused.
    auto own = temp.path() / "own";
    ASSERT_EQ(std::system(fmt::format("bash -c \"{}\" > {}", script, own.string()).c_str()), 0);
    EXPECT_EQ(file_text(own), "tarnwick-native/1 ok\n");
    EXPECT_EQ(shown_link(), "tarnwick://invite/x");

    auto started = std::chrono::steady_clock::now();
    // The same script runs under the other user, with its output going to the "other" file.
    OtherUserProcess peer(script, temp.path() / "other");
    ASSERT_TRUE(peer.started());
    EXPECT_TRUE(peer.wait_exit(3s)); // its write or read fails: the connection is gone
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s); // closed at once, not after 2 s
    EXPECT_EQ(file_text(temp.path() / "other"), "");
    EXPECT_FALSE(next_event());
}

TEST_F(InstanceProtocol, NoLinkGoesToAListenerOfAnotherUser) {
    if (auto reason = OtherUserProcess::unavailable())
        GTEST_SKIP() << *reason;
    TempDir temp;
    auto received = temp.path() / "received";
    // Another user's process holds the port and would answer with the right reply, writing each
    // line it receives into the file after "listening".
    OtherUserProcess squatter(OtherUserProcess::line_listener_script(m_port, "tarnwick-native/1 ok"),
                              received);
    ASSERT_TRUE(squatter.started());
    // Waits until the squatter reports that it is listening, so the client surely meets it rather
    // than an empty port.
    ASSERT_TRUE(eventually([&] { return file_text(received) == "listening\n"; }));

    auto outcome = handover({"tarnwick://invite/secret"});
    EXPECT_TRUE(outcome.starts_with("refused: ")) << outcome;
    EXPECT_NE(outcome.find("another user (uid 65534)"), std::string::npos) << outcome;
    // Gives a wrongly sent line time to arrive; the file must still hold only "listening".
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(file_text(received), "listening\n");
    // This user's own instance can't bind the port either: the start runs on without a guard.
    EXPECT_FALSE(start_instance_listener(EventLoopProxy(m_queue)));
}

// The bounds of 1900 to 3500 ms around the two seconds leave room for scheduling. The handover
// afterwards shows the listener kept accepting.
TEST_F(InstanceProtocol, SilentPeerIsDroppedAfterTwoSecondsAndTheListenerGoesOn) {
    start_listener();
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = instance_address();
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto started = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0); // closed without a reply
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_EQ(handover(), "handed over");
}

TEST_F(InstanceProtocol, ClientGivesUpOnDeadOrWrongInstances) {
    auto started = std::chrono::steady_clock::now();
    // With nothing on the port the connect is refused at once, so the client answers quickly.
    EXPECT_EQ(handover(), "no instance"); // nobody listens
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

    UniqueFd mute = occupy_port(); // accepts (backlog) but never answers
    started = std::chrono::steady_clock::now();
    // The connection sits in the backlog unanswered, so the client waits out its roughly
    // two-second limit and then reports no instance.
    EXPECT_EQ(handover(), "no instance");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
}

TEST_F(InstanceProtocol, ClientChecksTheReply) {
    UniqueFd server = occupy_port();
    struct Case {
        std::string reply;
        bool accepted;
    } cases[] = {{"tarnwick-native/1 ok\n", true},
                 {"  tarnwick-native/1 ok \r\n", true},
                 {"tarnwick-native/1 no\n", false},
                 {"tarnwick-native/1 ok", true},
                 {"", false}};
    // For each case the peer thread accepts one connection, reads the request and sends the canned
    // reply. Surrounding whitespace, CR and a missing newline are tolerated, but an empty reply or
    // anything other than "ok" is not.
    for (const auto& c : cases) {
        std::thread peer([&] {
            UniqueFd connection(::accept(server.get(), nullptr, nullptr));
            (void)read_line(connection.get(), 2s);
            ::send(connection.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
        });
        EXPECT_EQ(handover(), c.accepted ? "handed over" : "no instance") << c.reply;
        peer.join();
    }
}

TEST_F(InstanceProtocol, AllowMultipleSkipsTheHandOver) {
    start_listener();
    ::setenv("TARNWICK_ALLOW_MULTIPLE", "1", 1);
    // "1" skips the handover, but "true" is not taken as a yes, so the handover goes ahead.
    EXPECT_EQ(handover(), "no instance");
    ::setenv("TARNWICK_ALLOW_MULTIPLE", "true", 1);
    EXPECT_EQ(handover(), "handed over");
}

TEST_F(InstanceProtocol, PortInUse) {
    UniqueFd other = occupy_port();
    // Without retries the bind fails at once. With retries but without the restart flag, it gives
    // up after a bounded wait of 450 to 1000 ms.
    EXPECT_FALSE(start_instance_listener(EventLoopProxy(m_queue)));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(start_instance_listener_with_retries(EventLoopProxy(m_queue), false));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 1000ms);
}

TEST_F(InstanceProtocol, RestartedCopyRetriesUntilThePortIsFree) {
    auto other = std::make_unique<UniqueFd>(occupy_port());
    // Frees the port after 1200 ms, the way an old copy would exit. With the restart flag the
    // start keeps retrying until then, so it takes at least 1000 ms.
    std::thread old_copy([&] {
        std::this_thread::sleep_for(1200ms);
        other.reset();
    });
    auto started = std::chrono::steady_clock::now();
    auto listener = start_instance_listener_with_retries(EventLoopProxy(m_queue), true);
    EXPECT_TRUE(listener);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    old_copy.join();
    EXPECT_EQ(handover(), "handed over");
}
