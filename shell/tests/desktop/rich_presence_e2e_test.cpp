// A rich-presence client talking to the real program's socket: the page hears of its activity,
// hears of it again after a reload through "rpc:replay", and sees it cleared on disconnect.
#include "core/rpc/frame.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace tarnwick::testing;
using namespace tarnwick::core::rpc;
using nlohmann::json;

// Reports every activity payload; after the first activity it reloads once and asks again.
static constexpr const char* ACTIVITY_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head><body><script>
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
const reloaded = sessionStorage.getItem("reloaded") === "yes";
window.TarnwickDesktop.onActivity((payload) => {
  report(reloaded ? "activity-after-reload" : "activity", {payload: payload}).then(() => {
    if (!reloaded && payload.activity) {
      sessionStorage.setItem("reloaded", "yes");
      location.reload();
    }
  });
});
report("listening", {reloaded: reloaded});
</script></body></html>
)";

class RichPresenceE2e : public ::testing::Test {
  protected:
    // Shows the program's log only when a check failed. The test closes the socket itself and sets
    // fd to -1, so this closes it only if the test stopped early.
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
        if (fd >= 0)
            ::close(fd);
    }

    // The first report of `event` whose payload shows an activity (or shows none).
    std::optional<json> wait_for_payload(const std::string& event, bool with_activity) {
        auto request = server.wait_for([&](const RecordedRequest& r) {
            // Parsing without exceptions makes a body that isn't JSON a discarded value, which
            // is_object rejects rather than throwing.
            auto body = json::parse(r.body, nullptr, false);
            // A payload or activity that is missing counts as no activity, because the non-const
            // operator[] turns the gaps into null. So with_activity false also matches a report
            // without one.
            return r.path == "/report" && body.is_object() && body.value("event", "") == event &&
                   body["payload"]["activity"].is_null() != with_activity;
        });
        if (!request)
            return std::nullopt;
        // The matcher already accepted this body as an object, so parsing it again with exceptions
        // cannot throw here.
        return json::parse(request->body)["payload"];
    }

    // Sends one frame and blocks for exactly one reply frame. It gives that frame's payload, or
    // the text "no reply" when none could be read.
    json request(Opcode opcode, const json& payload) {
        EXPECT_TRUE(tarnwick::core::send_all(fd, encode_frame(opcode, payload)));
        auto reply = read_frame(fd);
        return reply ? reply->payload : json("no reply");
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> program;
    int fd = -1;
};

TEST_F(RichPresenceE2e, PageSeesTheActivityReplaysItAndSeesItCleared) {
    // Gives the program a runtime folder of the test's own, so its socket lands under the test's
    // home.
    std::filesystem::path runtime = home.root() / "run";
    std::filesystem::create_directories(runtime);
    // With no-store, the page's own reload asks the server again instead of a cached copy.
    server.set_file("/app", ACTIVITY_PAGE, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}});
    program = std::make_unique<Program>(home, std::vector<std::string>{},
                                        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime}});
    // The page reports "listening" only after registering its onActivity handler, so activity sent
    // from here on can reach it.
    ASSERT_TRUE(server.wait_for_report("listening"));
    std::string socket = (runtime / "discord-ipc-0").string();
    EXPECT_TRUE(eventually([&] {
        return read_file(home.cache_dir() / "tarnwick.log").find("Rich Presence on " + socket) !=
               std::string::npos;
    }));

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte short of sun_path's size into a zeroed address keeps the path terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The handshake must come first on the socket. Only after READY does the program take
    // SET_ACTIVITY frames.
    ASSERT_EQ(request(Opcode::Handshake, {{"v", 1}, {"client_id", "123456789012345678"}})["evt"], "READY");
    json reply =
        request(Opcode::Frame, {{"cmd", "SET_ACTIVITY"},
                                {"nonce", "1"},
                                {"args", {{"pid", 4321}, {"activity", {{"state", "In the e2e test"}}}}}});
    ASSERT_EQ(reply["data"]["state"], "In the e2e test");

    auto shown = wait_for_payload("activity", true);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["activity"], reply["data"]);
    EXPECT_EQ((*shown)["pid"], 4321);
    std::string socket_id = (*shown)["socketId"];
    EXPECT_TRUE(socket_id.starts_with("rpc-")) << socket_id;

    // After its first activity report the page reloads itself, so this payload can only come from
    // the program replaying the activity.
    auto replayed = wait_for_payload("activity-after-reload", true);
    ASSERT_TRUE(replayed) << "the reloaded page got no replay";
    EXPECT_EQ(*replayed, *shown);

    ::close(fd);
    // Closing the client's end is what makes the program clear the activity. The cleared payload
    // keeps the pid and socketId from the first one.
    fd = -1;
    auto cleared = wait_for_payload("activity-after-reload", false);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, json({{"activity", nullptr}, {"pid", 4321}, {"socketId", socket_id}}));
}
