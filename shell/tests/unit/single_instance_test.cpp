#include "shell/app/single_instance.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

using namespace tarnwick::shell;
using namespace std::chrono_literals;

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

// A real listener on a free loopback port of its own, with a queue that stands in for the loop.
class InstanceProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        m_port = free_port();
        ::setenv("TARNWICK_INSTANCE_PORT", std::to_string(m_port).c_str(), 1);
        ::unsetenv("TARNWICK_ALLOW_MULTIPLE");
    }

    static std::uint16_t free_port() {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    UniqueFd occupy_port() const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = instance_address();
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        return fd;
    }

    void start_listener() { ASSERT_TRUE(start_instance_listener(EventLoopProxy(m_queue))); }

    // Sends raw bytes; gives the reply, or none when the listener closed without one.
    std::optional<std::string> exchange(std::string_view request,
                                        std::chrono::milliseconds pause = 0ms) const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = instance_address();
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(pause);
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        auto reply = read_line(fd.get(), 5s);
        if (!reply || reply->empty())
            return std::nullopt;
        return *reply;
    }

    // The next event the listener sent, waiting a little for it.
    std::optional<UserEvent> next_event() const {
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
        if (!event || !std::holds_alternative<events::ShowWindow>(*event))
            return "(no show event)";
        return std::get<events::ShowWindow>(*event).link;
    }

    std::uint16_t m_port = 0;
    std::shared_ptr<window::UserEventQueue<UserEvent>> m_queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
};

TEST_F(InstanceProtocol, SecondStartHandsOverItsLink) {
    start_listener();
    std::vector<std::string> args{"tarnwick://channels/1/2"};
    EXPECT_TRUE(forward_to_running_instance(args));
    EXPECT_EQ(shown_link(), "tarnwick://channels/1/2");

    EXPECT_TRUE(forward_to_running_instance({}));
    EXPECT_EQ(shown_link(), std::nullopt);
}

TEST_F(InstanceProtocol, HiddenSecondStartOnlyPings) {
    start_listener();
    std::vector<std::string> args{"--hidden", "tarnwick://channels/1/2"};
    EXPECT_TRUE(forward_to_running_instance(args));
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
        {"tarnwick-native/1\tshow\t\xff\xfe\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.request),
                  c.replied ? std::optional<std::string>("tarnwick-native/1 ok\n") : std::nullopt)
            << c.request;
    EXPECT_EQ(shown_link(), "link\twith\ttabs");
    EXPECT_FALSE(next_event());
}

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
    EXPECT_TRUE(forward_to_running_instance({}));
}

TEST_F(InstanceProtocol, ClientGivesUpOnDeadOrWrongInstances) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(forward_to_running_instance({})); // nobody listens
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

    UniqueFd mute = occupy_port(); // accepts (backlog) but never answers
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(forward_to_running_instance({}));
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
    for (const auto& c : cases) {
        std::thread peer([&] {
            UniqueFd connection(::accept(server.get(), nullptr, nullptr));
            (void)read_line(connection.get(), 2s);
            ::send(connection.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
        });
        EXPECT_EQ(forward_to_running_instance({}), c.accepted) << c.reply;
        peer.join();
    }
}

TEST_F(InstanceProtocol, AllowMultipleSkipsTheHandOver) {
    start_listener();
    ::setenv("TARNWICK_ALLOW_MULTIPLE", "1", 1);
    EXPECT_FALSE(forward_to_running_instance({}));
    ::setenv("TARNWICK_ALLOW_MULTIPLE", "true", 1);
    EXPECT_TRUE(forward_to_running_instance({}));
}

TEST_F(InstanceProtocol, PortInUse) {
    UniqueFd other = occupy_port();
    EXPECT_FALSE(start_instance_listener(EventLoopProxy(m_queue)));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(start_instance_listener_with_retries(EventLoopProxy(m_queue), false));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 1000ms);
}

TEST_F(InstanceProtocol, RestartedCopyRetriesUntilThePortIsFree) {
    auto other = std::make_unique<UniqueFd>(occupy_port());
    std::thread old_copy([&] {
        std::this_thread::sleep_for(1200ms);
        other.reset();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(start_instance_listener_with_retries(EventLoopProxy(m_queue), true));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    old_copy.join();
    EXPECT_TRUE(forward_to_running_instance({}));
}
