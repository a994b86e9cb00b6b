/*
 * Runs the rich presence server against a temporary XDG_RUNTIME_DIR and talks to it over its Unix
 * socket, using the core RPC frame helpers. A handshake followed by SET_ACTIVITY must queue an
 * RpcActivity event that carries the client id, the pid and the activity. After the event queue is
 * closed, the server still answers new connections but queues nothing.
 */
#include "core/rpc/frame.h"
#include "shell/rich_presence/rich_presence.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace tarnwick::shell;
using namespace tarnwick::core::rpc;
using nlohmann::json;

namespace {

// The member initializer runs before the constructor body, so mkdtemp has made the directory
// before XDG_RUNTIME_DIR points at it. The destructor removes the directory and ignores errors.
struct RuntimeDir {
    std::string path = [] {
        char pattern[] = "/tmp/tw-rich-presence-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    RuntimeDir() { ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1); }
    ~RuntimeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-filled and at most size-1 bytes are copied, so sun_path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Sends one frame and reads one reply. A missing reply becomes the string "no reply", so member
// lookups in the checks fail rather than crash.
json request(int fd, Opcode opcode, const json& payload) {
    EXPECT_TRUE(tarnwick::core::send_all(fd, encode_frame(opcode, payload)));
    auto reply = read_frame(fd);
    return reply ? reply->payload : json("no reply");
}

} // namespace

TEST(RichPresence, UpdatesReachTheEventLoopUntilItEnds) {
    RuntimeDir runtime;
    auto queue = std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    auto server = start_rich_presence(EventLoopProxy(queue));
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->path(), runtime.path + "/discord-ipc-0");

    int fd = connect_to(server->path());
    EXPECT_EQ(request(fd, Opcode::Handshake, {{"v", 1}, {"client_id", "123456789012345678"}})["evt"],
              "READY");
    json reply = request(
        fd, Opcode::Frame,
        {{"cmd", "SET_ACTIVITY"}, {"nonce", "1"}, {"args", {{"pid", 9}, {"activity", json::object()}}}});
    EXPECT_EQ(reply["cmd"], "SET_ACTIVITY");

    // The callback ran before the reply, so the event is queued by now.
    auto event = queue->pop();
    ASSERT_TRUE(event);
    auto* update = std::get_if<events::RpcActivity>(&*event);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->activity.client_id, "123456789012345678");
    EXPECT_EQ(update->activity.pid, 9u);
    // The reply's data is the same activity that went to the event loop.
    EXPECT_EQ(update->activity.activity, reply["data"]);

    // Once the loop has ended, updates are dropped and the connection still gets its answers.
    queue->close();
    ::close(fd);
    fd = connect_to(server->path());
    EXPECT_EQ(request(fd, Opcode::Handshake, {{"v", 1}, {"client_id", "123456789012345678"}})["evt"],
              "READY");
    EXPECT_EQ(request(fd, Opcode::Frame,
                      {{"cmd", "SET_ACTIVITY"}, {"args", {{"activity", json::object()}}}})["cmd"],
              "SET_ACTIVITY");
    ::close(fd);
    EXPECT_FALSE(queue->pop());
}
