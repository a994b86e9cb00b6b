/*
 * Functional tests of the RPC server cover the exact READY reply and client-id validation, frames
 * that end a connection, pings, command errors, SET_ACTIVITY normalisation with its one-a-second
 * limit, pid handling, clearing on disconnect, the connection limit and handshake deadline,
 * descriptor exhaustion, peers of other users, and the choice of socket path at start-up. Most
 * tests use the Server fixture, whose recorder collects each callback call and whose time is
 * advanced by hand, and they talk to it through Client. Parameterised suites list inputs with
 * their expected outcome, each named by case_name.
 */
#include "core/build_config.h"
#include "core/rpc/server.h"
#include "core/tests/other_user.h"
#include "core/tests/rpc/rpc_client.h"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace rpc_test;
namespace build_config = tarnwick::core::build_config;

// An 18-digit id, inside the 17 to 20 digits that the handshake cases accept.
static const std::string CLIENT = "123456789012345678";

// Builds the ERROR event for a refused command. cmd echoes the request's cmd, or "" when it is
// missing or not a string; nonce echoes the request's nonce.
static json error_reply(const json& cmd, int code, const char* message, const json& nonce) {
    return {
        {"cmd", cmd}, {"data", {{"code", code}, {"message", message}}}, {"evt", "ERROR"}, {"nonce", nonce}};
}

static const char* const UNSUPPORTED = "Tarnwick only accepts SET_ACTIVITY";
static const char* const RATE_LIMITED = "Rate limited: one activity update a second";

class RpcServer : public testing::Test {
  protected:
    Server server;

    // Connects and handshakes with client_id, expecting READY on opcode 1. EXPECT is used because
    // ASSERT can only return from void functions.
    Client ready_client(const std::string& client_id = CLIENT) {
        Client client = server.connect();
        EXPECT_TRUE(client.connected());
        auto ready = client.handshake(client_id);
        EXPECT_TRUE(ready && ready->opcode == 1 && ready->value()["evt"] == "READY");
        return client;
    }
};

// The comparison is byte-exact: keys are sorted, there is no white space, and the hosts and user
// id come from build_config. The handshake's nonce "x" is not echoed; READY carries a null nonce.
TEST_F(RpcServer, ReadyIsWrittenCompactWithSortedKeys) {
    Client client = server.connect();
    ASSERT_TRUE(client.send(0, {{"v", 1}, {"client_id", CLIENT}, {"nonce", "x"}}));
    auto ready = client.receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->opcode, 1u);
    EXPECT_EQ(ready->text,
              fmt::format(
                  R"({{"cmd":"DISPATCH","data":{{"config":{{"api_endpoint":"//{}/api","cdn_host":"{}",)"
                  R"("environment":"production"}},"user":{{"avatar":null,"bot":false,"discriminator":"0",)"
                  R"("flags":0,"global_name":"Tarnwick","id":"{}","premium_type":0,"username":"tarnwick"}},)"
                  R"("v":1}},"evt":"READY","nonce":null}})",
                  build_config::RPC_API_HOST, build_config::RPC_CDN_HOST, build_config::RPC_USER_ID));
    EXPECT_EQ(build_config::RPC_USER_ID.size(), 19u);
}

struct HandshakeCase {
    const char* name;
    json payload;
    bool accepted;
};

class RpcHandshake : public RpcServer, public testing::WithParamInterface<HandshakeCase> {};

// A rejected handshake is answered on opcode 2 with code 4000, and then the server closes the
// connection.
TEST_P(RpcHandshake, IsValidated) {
    Client client = server.connect();
    ASSERT_TRUE(client.send(0, GetParam().payload));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    if (GetParam().accepted) {
        EXPECT_EQ(reply->opcode, 1u);
        EXPECT_EQ(reply->value()["evt"], "READY");
        return;
    }
    EXPECT_EQ(reply->opcode, 2u);
    EXPECT_EQ(reply->text, R"({"code":4000,"message":"Invalid client ID"})");
    EXPECT_TRUE(client.closed_by_server());
}

// By these cases, client_id must be a string of 17 to 20 ASCII digits. The version passes when it
// is absent, null, text, negative or fractional, and fails only when it is 0 or 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcHandshake,
    testing::Values(HandshakeCase{"17 digits", {{"v", 1}, {"client_id", "12345678901234567"}}, true},
                    HandshakeCase{"20 digits", {{"v", 1}, {"client_id", "12345678901234567890"}}, true},
                    HandshakeCase{"16 digits", {{"v", 1}, {"client_id", "1234567890123456"}}, false},
                    HandshakeCase{"21 digits", {{"v", 1}, {"client_id", "123456789012345678901"}}, false},
                    HandshakeCase{"a letter", {{"v", 1}, {"client_id", "12345678901234567a"}}, false},
                    HandshakeCase{"leading plus", {{"v", 1}, {"client_id", "+12345678901234567"}}, false},
                    HandshakeCase{"a number", {{"v", 1}, {"client_id", 123456789012345678}}, false},
                    HandshakeCase{"no client id", {{"v", 1}}, false},
                    HandshakeCase{"empty object", json::object(), false},
                    HandshakeCase{"an array", json::array({CLIENT}), false},
                    HandshakeCase{"no version", {{"client_id", CLIENT}}, true},
                    HandshakeCase{"version 2", {{"v", 2}, {"client_id", CLIENT}}, false},
                    HandshakeCase{"version 0", {{"v", 0}, {"client_id", CLIENT}}, false},
                    HandshakeCase{"version as text", {{"v", "2"}, {"client_id", CLIENT}}, true},
                    HandshakeCase{"negative version", {{"v", -1}, {"client_id", CLIENT}}, true},
                    HandshakeCase{"fractional version", {{"v", 1.5}, {"client_id", CLIENT}}, true},
                    HandshakeCase{"version null", {{"v", nullptr}, {"client_id", CLIENT}}, true}),
    case_name);

// Frames that end the connection without any answer.
struct EndingCase {
    const char* name;
    // Selects between a connection that has completed the handshake and a bare one.
    bool after_handshake;
    std::string bytes;
};

class RpcEndsConnection : public RpcServer, public testing::WithParamInterface<EndingCase> {};

// The bytes are sent raw and the server must close the connection; no reply frame is read.
TEST_P(RpcEndsConnection, WithoutReply) {
    Client client = GetParam().after_handshake ? ready_client() : server.connect();
    ASSERT_TRUE(client.send_raw(GetParam().bytes));
    EXPECT_TRUE(client.closed_by_server());
}

// The header's length is the text's byte size.
static std::string frame(std::uint32_t opcode, std::string_view text) {
    return header(opcode, static_cast<std::uint32_t>(text.size())) + std::string(text);
}

// These cases pin the limits: a length of 65537 ends the connection, while 65536 is read. The
// payload must be one valid UTF-8 JSON value not nested 100 deep. Opcodes 2, 4 and 7 end the
// connection even after the handshake.
INSTANTIATE_TEST_SUITE_P(Cases, RpcEndsConnection,
                         testing::Values(EndingCase{"command before the handshake", false,
                                                    frame(1, R"({"cmd":"SET_ACTIVITY"})")},
                                         EndingCase{"opcode 2", true, frame(2, "{}")},
                                         EndingCase{"opcode 4", true, frame(4, "{}")},
                                         EndingCase{"opcode 2 before the handshake", false, frame(2, "{}")},
                                         EndingCase{"unknown opcode", true, frame(7, "{}")},
                                         EndingCase{"zero-length frame", true, header(3, 0)},
                                         EndingCase{"invalid json", true, frame(3, "{\"a\":")},
                                         EndingCase{"two values", true, frame(3, "1 2")},
                                         EndingCase{"invalid utf-8", true, frame(3, "\"\xff\"")},
                                         EndingCase{"nested too deep", true,
                                                    frame(3, std::string(100, '[') + std::string(100, ']'))},
                                         EndingCase{"length above the limit", true, header(3, 65537)}),
                         case_name);

// A ping on opcode 3 is answered on opcode 4 even before the handshake. Its payload is written
// back compactly, with keys sorted at every level.
TEST_F(RpcServer, PingIsAnsweredBeforeTheHandshakeWithSortedKeys) {
    Client client = server.connect();
    ASSERT_TRUE(client.send_text(3, R"({ "z": 1, "a": [1, 2], "m": {"y": null, "b": "x"} })"));
    auto pong = client.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 4u);
    EXPECT_EQ(pong->text, R"({"a":[1,2],"m":{"b":"x","y":null},"z":1})");
}

TEST_F(RpcServer, FrameOfTheLargestLengthIsRead) {
    Client client = server.connect();
    std::string text = R"({"p":")";
    // The text is 6 bytes of prefix, 65528 of x and 2 of closing, 65536 in all: the largest length
    // that is read.
    text += std::string(65536 - text.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), 65536u);
    ASSERT_TRUE(client.send_text(3, text));
    auto pong = client.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->text, text);
}

struct CommandCase {
    const char* name;
    std::string payload;
    json expected;
};

class RpcCommand : public RpcServer, public testing::WithParamInterface<CommandCase> {};

// After the error the connection stays usable. The following empty SET_ACTIVITY is the only
// recorded update, so the refused command never reached the callback.
TEST_P(RpcCommand, IsAnsweredWithAnError) {
    Client client = ready_client();
    ASSERT_TRUE(client.send_text(1, GetParam().payload));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 1u);
    EXPECT_EQ(reply->value(), GetParam().expected);
    // The connection goes on.
    EXPECT_TRUE(client.set_activity(json::object()));
    EXPECT_EQ(server.recorder.updates().size(), 1u);
}

// Only the exact string "SET_ACTIVITY" is accepted. A payload that is not an object gives cmd ""
// and nonce null, while an object's nonce is echoed whatever its type.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcCommand,
    testing::Values(
        CommandCase{"an array", R"(["SET_ACTIVITY"])", error_reply("", 4006, UNSUPPORTED, nullptr)},
        CommandCase{"a string", R"("SET_ACTIVITY")", error_reply("", 4006, UNSUPPORTED, nullptr)},
        CommandCase{"lower case", R"({"cmd":"set_activity","nonce":"1"})",
                    error_reply("set_activity", 4006, UNSUPPORTED, "1")},
        CommandCase{"another command", R"({"cmd":"SUBSCRIBE","evt":"ACTIVITY_JOIN","nonce":{"n":[1]}})",
                    error_reply("SUBSCRIBE", 4006, UNSUPPORTED, {{"n", {1}}})},
        CommandCase{"no cmd", R"({"nonce":7})", error_reply("", 4006, UNSUPPORTED, 7)},
        CommandCase{"cmd not a string", R"({"cmd":1,"nonce":null})",
                    error_reply("", 4006, UNSUPPORTED, nullptr)}),
    case_name);

// Normalisation at work: the state is trimmed, the sent application_id is replaced by the
// handshake's client id, the unknown key x is dropped, and type and flags default to 0. The nonce
// comes back with sorted keys and evt is null. The recorder receives the same data, the pid and a
// socket id that starts with "rpc-".
TEST_F(RpcServer, SetActivityIsNormalisedPassedOnAndEchoed) {
    Client client = ready_client();
    auto reply = client.set_activity(
        {{"pid", 4242}, {"activity", {{"state", " In a match "}, {"application_id", "1"}, {"x", 1}}}},
        {{"b", 1}, {"a", 2}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 1u);
    EXPECT_EQ(reply->text, R"({"cmd":"SET_ACTIVITY","data":{"application_id":"123456789012345678","flags":0,)"
                           R"("state":"In a match","type":0},"evt":null,"nonce":{"a":2,"b":1}})");

    auto updates = server.recorder.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].socket_id.substr(0, 4), "rpc-");
    EXPECT_EQ(updates[0].client_id, CLIENT);
    EXPECT_EQ(updates[0].pid, 4242u);
    EXPECT_EQ(updates[0].activity, json::parse(reply->text)["data"]);
    // The callback runs on a thread with this fixed name.
    EXPECT_EQ(server.recorder.threads()[0], "rich-presence-client");
}

// The limit uses the server's hand-driven clock. At 900 ms the second update is refused with code
// 4000 and its nonce 5; at 1000 ms a third update is accepted.
TEST_F(RpcServer, UpdatesAreLimitedToOneASecond) {
    Client client = ready_client();
    ASSERT_TRUE(client.set_activity({{"pid", 10}, {"activity", {{"state", "a"}}}}));

    server.time.advance(900ms);
    auto refused = client.set_activity({{"pid", 20}, {"activity", {{"state", "b"}}}}, 5);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value(), error_reply("SET_ACTIVITY", 4000, RATE_LIMITED, 5));
    EXPECT_EQ(server.recorder.updates().size(), 1u);

    server.time.advance(100ms);
    auto accepted = client.set_activity({{"activity", {{"state", "c"}}}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->value()["data"]["state"], "c");
    auto updates = server.recorder.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].pid, 10u) << "the refused update must not change the pid";
}

struct PidCase {
    const char* name;
    json pid;
    std::optional<std::uint32_t> expected; // after an earlier update with pid 77
    bool sent = true;
};

class RpcPid : public RpcServer, public testing::WithParamInterface<PidCase> {};

// Advancing the clock by 1 s clears the rate limit before the second update.
TEST_P(RpcPid, KeepsTheLow32BitsOrTheEarlierPid) {
    Client client = ready_client();
    ASSERT_TRUE(client.set_activity({{"pid", 77}}));
    server.time.advance(1s);
    json args = {{"activity", json::object()}};
    if (GetParam().sent)
        args["pid"] = GetParam().pid;
    ASSERT_TRUE(client.set_activity(args));
    auto updates = server.recorder.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].pid, GetParam().expected);
}

// An unsigned pid keeps its low 32 bits, so 2^32 + 5 becomes 5. A negative, text, fractional or
// missing pid leaves the earlier 77.
INSTANTIATE_TEST_SUITE_P(Cases, RpcPid,
                         testing::Values(PidCase{"new", 1234, 1234u},
                                         PidCase{"above 32 bits", (1ull << 32) + 5, 5u},
                                         PidCase{"negative", -1, 77u}, PidCase{"text", "1234", 77u},
                                         PidCase{"fraction", 12.5, 77u},
                                         PidCase{"missing", nullptr, 77u, false}),
                         case_name);

struct NoActivityCase {
    const char* name;
    json command;
};

class RpcNoActivity : public RpcServer, public testing::WithParamInterface<NoActivityCase> {};

// An activity that is missing or not an object is answered with null data and recorded once, with
// no activity. Closing then adds no clearing update, so the count is 2 after the next client's
// update, not 3.
TEST_P(RpcNoActivity, IsPassedOnAsNoneAndNotClearedAgain) {
    Client client = ready_client();
    ASSERT_TRUE(client.send(1, GetParam().command));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value()["data"], nullptr);
    auto updates = server.recorder.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].activity, std::nullopt);

    client.close();
    // A later client's update proves the first connection's end was handled.
    Client next = ready_client();
    ASSERT_TRUE(next.set_activity(json::object()));
    EXPECT_EQ(server.recorder.updates().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcNoActivity,
    testing::Values(
        NoActivityCase{"activity null", {{"cmd", "SET_ACTIVITY"}, {"args", {{"activity", nullptr}}}}},
        NoActivityCase{"activity a string", {{"cmd", "SET_ACTIVITY"}, {"args", {{"activity", "x"}}}}},
        NoActivityCase{"no args", {{"cmd", "SET_ACTIVITY"}}},
        NoActivityCase{"args an array", {{"cmd", "SET_ACTIVITY"}, {"args", {1, 2}}}}),
    case_name);

// A disconnect after a real activity records a clearing update with the same socket id, client id
// and last pid, and no activity.
TEST_F(RpcServer, DisconnectAfterAnActivityClearsIt) {
    Client client = ready_client();
    ASSERT_TRUE(client.set_activity({{"pid", 99}, {"activity", {{"name", "Game"}}}}));
    client.close();
    ASSERT_TRUE(server.recorder.wait_for(2));
    auto updates = server.recorder.updates();
    EXPECT_EQ(updates[1].socket_id, updates[0].socket_id);
    EXPECT_EQ(updates[1].client_id, CLIENT);
    EXPECT_EQ(updates[1].pid, 99u);
    EXPECT_EQ(updates[1].activity, std::nullopt);
}

// A second valid handshake gets READY, and updates after it carry the new client id.
TEST_F(RpcServer, SecondHandshakeReplacesTheClientId) {
    Client client = ready_client();
    auto ready = client.handshake("98765432109876543");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value()["evt"], "READY");
    auto reply = client.set_activity({{"activity", json::object()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value()["data"]["application_id"], "98765432109876543");
    EXPECT_EQ(server.recorder.updates().at(0).client_id, "98765432109876543");
}

// The id "1" is too short. Rejecting it closes the connection and records a clearing update for
// the activity that was already set.
TEST_F(RpcServer, RejectedSecondHandshakeEndsAndClears) {
    Client client = ready_client();
    ASSERT_TRUE(client.set_activity({{"activity", json::object()}}));
    auto close = client.handshake("1");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 2u);
    EXPECT_TRUE(client.closed_by_server());
    ASSERT_TRUE(server.recorder.wait_for(2));
    EXPECT_EQ(server.recorder.updates()[1].activity, std::nullopt);
}

TEST_F(RpcServer, ConnectionsGetDistinctIds) {
    Client first = ready_client();
    Client second = ready_client();
    ASSERT_TRUE(first.set_activity(json::object()));
    ASSERT_TRUE(second.set_activity(json::object()));
    auto updates = server.recorder.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_NE(updates[0].socket_id, updates[1].socket_id);
}

// Whether the server wrote anything to the client within `wait`.
static bool answers_within(const Client& client, std::chrono::milliseconds wait) {
    // poll with POLLIN also reports a peer that has closed; a timeout returns 0, which gives
    // false.
    pollfd entry{client.fd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) == 1;
}

// Server(2) serves two connections at a time. The third client's handshake stays unanswered for
// 300 ms, and closing one held client lets it through.
TEST(RpcConnectionLimit, ExcessConnectionsWaitUntilOneEnds) {
    Server server(2);
    std::vector<Client> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(server.connect());
        auto ready = held.back().handshake(CLIENT);
        ASSERT_TRUE(ready && ready->value()["evt"] == "READY");
    }
    Client waiting = server.connect();
    ASSERT_TRUE(waiting.connected()) << "beyond the limit a connection still queues";
    ASSERT_TRUE(waiting.send(0, {{"v", 1}, {"client_id", CLIENT}}));
    EXPECT_FALSE(answers_within(waiting, 300ms));

    held.front().close();
    auto ready = waiting.receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value()["evt"], "READY");
}

// A connection that never sends its handshake, and one that sends it a byte a second, both give
// their place back once the deadline has passed since they connected; a client at the limit then
// gets in.
TEST(RpcConnectionLimit, AHandshakeMustArriveWithinTheDeadline) {
    Server server(2);
    Client silent = server.connect();
    Client trickling = server.connect();
    Client waiting = server.connect();
    ASSERT_TRUE(silent.connected() && trickling.connected() && waiting.connected());
    ASSERT_TRUE(waiting.send(0, {{"v", 1}, {"client_id", CLIENT}}));
    const std::string hello = frame(0, R"({"v":1,"client_id":"123456789012345678"})");
    auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // Each round waits up to 1 s for waiting to be answered and then sends one more byte. The loop
    // stops on the first answer, after 9 s, or once the whole frame has gone out.
    while (!answers_within(waiting, 1s) && std::chrono::steady_clock::now() - began < 9s &&
           sent < hello.size())
        (void)trickling.send_raw(hello.substr(sent++, 1)); // fails once the server has closed it
    auto took = std::chrono::steady_clock::now() - began;
    auto ready = waiting.receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value()["evt"], "READY");
    // Measured from the first byte sent, READY for waiting must arrive between 0.5 s before and 2
    // s after RPC_HANDSHAKE_DEADLINE.
    EXPECT_GE(took, RPC_HANDSHAKE_DEADLINE - 500ms);
    EXPECT_LT(took, RPC_HANDSHAKE_DEADLINE + 2s);
    EXPECT_FALSE(silent.receive()) << "closed without an answer";
    EXPECT_FALSE(trickling.receive()) << "closed without an answer";
}

static double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Converts a timeval to milliseconds; for example, 1 s and 500000 µs give 1500 ms. User and
    // system time are summed.
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Takes every descriptor the process may have, below a lowered limit, until released.
class DescriptorsExhausted {
  public:
    // Lowers the soft limit to the highest open descriptor plus 16, then opens /dev/null until
    // open fails, so no descriptor below the limit is left free.
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename()));
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_taken.push_back(fd);
    }
    ~DescriptorsExhausted() { release(); }
    // Closes the taken descriptors and restores the saved limit. Clearing m_taken means a second
    // call only resets the limit, which covers the destructor running after an explicit release.
    void release() {
        for (int fd : m_taken)
            ::close(fd);
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

  private:
    rlimit m_saved{};
    std::vector<int> m_taken;
};

// directory_iterator skips "." and "..", so every entry is one thread of this process.
static std::size_t thread_count() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST_F(RpcServer, WaitsOutExhaustedDescriptorsWithoutSpinningAndRecovers) {
    // Two connections served and ended first take the server through every step once: a
    // connection thread started, finished, and reaped at the next accept. The sanitizers' first
    // look at a type needs a pipe, so a first step with no descriptors left would read as a fault.
    std::size_t threads = thread_count();
    // Each round waits up to 5 s (500 × 10 ms) for the connection's thread to end. The Client from
    // ready_client is a temporary, closed when the statement ends.
    for (int round = 0; round < 2; ++round) {
        ready_client();
        for (int i = 0; i < 500 && thread_count() > threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(thread_count(), threads) << "a connection's thread never ended";
    }
    // The client's descriptor is taken first, so that none is left for the server's accept.
    Client client;
    DescriptorsExhausted exhausted;
    // The connection waits in the backlog; each accept of it fails until descriptors are free.
    ASSERT_TRUE(client.connect(server.path));
    // While every accept fails, one second may use less than 250 ms of CPU in the whole process.
    // After release, the queued connection must be accepted and complete its handshake.
    double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = process_cpu_ms() - before;
    EXPECT_LT(used, 250) << "the accept loop spins on the failing accept";
    exhausted.release();
    auto ready = client.handshake(CLIENT);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value()["evt"], "READY");
}

// chmod opens the directory and the socket to everyone. The lambda runs as another user and
// returns 'n' if it could not connect, 'r' if any byte came back, and 'c' if the connection was
// closed; only 'c' passes.
TEST_F(RpcServer, ClosesConnectionsOfOtherUsers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ::chmod(server.runtime.path().c_str(), 0777);
    ::chmod(server.path.c_str(), 0777);
    auto verdict = verdict_as_other_user([&path = server.path] {
        Client client(path);
        if (!client.connected())
            return 'n';
        // The server may close before this arrives: then the send fails, which is fine.
        std::string hello = frame(0, R"({"v":1,"client_id":"123456789012345678"})");
        (void)::send(client.fd(), hello.data(), hello.size(), MSG_NOSIGNAL);
        char byte;
        return ::recv(client.fd(), &byte, 1, 0) > 0 ? 'r' : 'c';
    });
    EXPECT_EQ(verdict, 'c') << "another user's connection must be closed without READY";
    // Our own user is still served.
    ready_client();
}

// Each test gets a fresh runtime directory, exported as XDG_RUNTIME_DIR with the other directory
// variables unset, so start_rpc_server picks its names inside that directory.
class RpcStart : public testing::Test {
  protected:
    TempDir runtime{RUNTIME_PARENT};
    Recorder recorder;

    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
            ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    // The path of the n-th candidate socket name in the runtime directory.
    std::string socket(int n) const { return (runtime.path() / fmt::format("discord-ipc-{}", n)).string(); }
    // With accepting set, the socket is left listening and its descriptor stays open for the rest
    // of the process. Otherwise it is closed, which leaves a stale socket file with no listener.
    static void listen_at(const std::string& path, bool accepting) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (accepting)
            ASSERT_EQ(::listen(fd, 4), 0);
        else
            ::close(fd); // leaves the file behind with nobody accepting
    }
};

// The variables are tried in the order XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, and the empty and
// "\xff" values are skipped. With none set, the result is /tmp.
TEST_F(RpcStart, DirectoryComesFromTheFirstUsableVariable) {
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    ::setenv("TMPDIR", "\xff", 1);
    ::setenv("TMP", "/tmp/tw-a", 1);
    ::setenv("TEMP", "/tmp/tw-b", 1);
    EXPECT_EQ(rpc_socket_directory(), "/tmp/tw-a");
    ::unsetenv("TMP");
    ::unsetenv("TEMP");
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(rpc_socket_directory(), "/tmp");
}

// The stale file at name 0 is removed and the name is used.
TEST_F(RpcStart, TakesTheFirstNameAndRemovesAStaleSocket) {
    listen_at(socket(0), false);
    auto server = start_rpc_server(recorder.callback());
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->path(), socket(0));
    Client client(server->path());
    EXPECT_TRUE(client.handshake());
}

// A name with a live listener is skipped for the next number.
TEST_F(RpcStart, SkipsANameHeldByALiveServer) {
    listen_at(socket(0), true);
    auto server = start_rpc_server(recorder.callback());
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->path(), socket(1));
}

// Backlog 0 and non-blocking connects fill the listener's queue until one returns EAGAIN. A live
// server whose queue is full must still count as taken.
TEST_F(RpcStart, SkipsALiveServerWhoseBacklogIsFull) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket(0).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Connect without accepting until the backlog refuses more.
    std::vector<UniqueFd> waiting;
    for (;;) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(std::move(client));
    }
    // A hang here would block start-up for good, so the start runs on a thread of its own.
    auto result = std::make_shared<std::promise<tarnwick::core::Result<RunningServer>>>();
    auto done = result->get_future();
    std::thread([result, callback = recorder.callback()] {
        result->set_value(start_rpc_server(callback));
    }).detach();
    ASSERT_EQ(done.wait_for(TIMEOUT), std::future_status::ready) << "the probe blocked";
    auto server = done.get();
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->path(), socket(1));
    EXPECT_TRUE(std::filesystem::exists(socket(0))) << "a live server's socket must stay";
    ::close(listener);
}

// With names 0 to 9 all held, no name is free. A runtime directory that doesn't exist gives the
// same message.
TEST_F(RpcStart, FailsWhenNoNameIsUsable) {
    for (int n = 0; n < 10; ++n)
        listen_at(socket(n), true);
    auto taken = start_rpc_server(recorder.callback());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "every discord-ipc socket is taken");

    ::setenv("XDG_RUNTIME_DIR", (runtime.path() / "missing").c_str(), 1);
    auto missing = start_rpc_server(recorder.callback());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "every discord-ipc socket is taken");
}
