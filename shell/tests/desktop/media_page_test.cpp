// The page media part in the real engine: the bridge with its media part in a WebKitGTK web view
// under Xvfb, the engine's mock camera and microphone, the test standing in for the shell's
// answers, and a real WebSocket server in the test feeding frame messages.

#include "capture/frames.h"
#include "page_harness.h"
#include "shell/bridge.h"
#include "shell_resources.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::Frames;
using test::PageHarness;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Helpers the tests call in the page: show a stream in a video, read the colour it shows, and
// run a share whose outcome lands in window.outcome.
constexpr const char* APP_PAGE = R"(<!DOCTYPE html>
<html><head><title>app</title></head><body>
<script>
  window.share = (options) => {
    window.outcome = null;
    navigator.mediaDevices.getDisplayMedia(options).then(
      (stream) => { window.stream = stream; outcome = {ok: true}; },
      (e) => { outcome = {name: e.name, message: e.message}; });
  };
  window.show = async () => {
    const video = document.createElement("video");
    video.muted = true;
    video.srcObject = stream;
    document.body.append(video);
    await video.play();
    window.video = video;
    return true;
  };
  window.colour = () => {
    if (!window.video || !video.videoWidth) return null;
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext("2d");
    context.drawImage(video, 0, 0);
    const d = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return [d[0], d[1], d[2]];
  };
</script></body></html>)";

// Lets the engine's mock camera and microphone through, as the program does for the web app.
gboolean allow_media(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

// One WebSocket peer at a time, driven step by step from the test: each step runs on the server's
// thread and gives a future the test waits on while the page's loop spins.
class FrameServer {
  public:
    FrameServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = m_acceptor.local_endpoint().port();
        m_thread = std::thread([this] { serve(); });
    }
    ~FrameServer() {
        {
            std::lock_guard lock(m_mutex);
            m_steps.push_back({});
        }
        m_wake.notify_one();
        m_thread.join();
    }

    using Socket = websocket::stream<asio::ip::tcp::socket>;

    template <typename Step> std::future<bool> post(Step step) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_steps.push_back([this, step, done] {
                try {
                    done->set_value(step());
                } catch (const std::exception&) {
                    done->set_value(false);
                }
            });
        }
        m_wake.notify_one();
        return result;
    }

    // Accepts the page's connection and gives the path it asked for.
    std::future<bool> accept() {
        return post([this] {
            if (!readable(m_acceptor.native_handle()))
                return false;
            asio::ip::tcp::socket socket = m_acceptor.accept();
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(socket, buffer, request);
            path = std::string(request.target());
            m_socket.emplace(std::move(socket));
            m_socket->binary(true);
            m_socket->accept(request);
            return true;
        });
    }
    std::future<bool> send(std::vector<uint8_t> bytes, bool binary = true) {
        return post([this, bytes = std::move(bytes), binary] {
            m_socket->binary(binary);
            m_socket->write(asio::buffer(bytes));
            return true;
        });
    }
    // Reads until the page closes the socket; false when it stays open for 10 s.
    std::future<bool> closed_by_page() {
        return post([this] {
            beast::flat_buffer buffer;
            while (readable(m_socket->next_layer().native_handle())) {
                beast::error_code error;
                m_socket->read(buffer, error);
                if (error)
                    return true;
                buffer.clear();
            }
            return false;
        });
    }

    uint16_t port = 0;
    std::string path; // written by accept, read after its future

  private:
    static bool readable(int fd) {
        pollfd poller{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&poller, 1, 10000) == 1;
    }
    void serve() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_steps.empty(); });
                step = std::move(m_steps.front());
                m_steps.pop_front();
            }
            if (!step)
                return;
            step();
        }
    }

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::optional<Socket> m_socket;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_steps;
    std::thread m_thread;
};

[[maybe_unused]] bool wait(std::future<bool> future) {
    bool ready = PageHarness::spin_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(15));
    return ready && future.get();
}

struct Rgb {
    uint8_t r, g, b;
};

// A frame message of one colour: kind 1, width, height, microsecond time stamp, JPEG.
[[maybe_unused]] std::vector<uint8_t> frame(Rgb colour, uint32_t width = 64, uint32_t height = 36,
                                            uint64_t time = 0) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (size_t at = 0; at < rgba.size(); at += 4) {
        rgba[at] = colour.r;
        rgba[at + 1] = colour.g;
        rgba[at + 2] = colour.b;
        rgba[at + 3] = 255;
    }
    auto jpeg = capture::encode_jpeg(rgba, width, height, 90);
    if (!jpeg)
        throw std::runtime_error("jpeg");
    std::vector<uint8_t> message{1};
    for (uint64_t value : {uint64_t(width), uint64_t(height)})
        for (int byte = 0; byte < 4; ++byte)
            message.push_back(uint8_t(value >> (8 * byte)));
    for (int byte = 0; byte < 8; ++byte)
        message.push_back(uint8_t(time >> (8 * byte)));
    message.insert(message.end(), jpeg->begin(), jpeg->end());
    return message;
}

class MediaPage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        server = std::make_unique<httplib::Server>();
        server->Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(APP_PAGE, "text/html");
        });
        port = server->bind_to_any_port("127.0.0.1");
        listener = std::thread([] { server->listen_after_bind(); });
        while (!server->is_running())
            std::this_thread::yield();
        origin = "http://127.0.0.1:" + std::to_string(port);
    }
    static void TearDownTestSuite() {
        server->stop();
        listener.join();
        server.reset();
    }

    std::unique_ptr<PageHarness> open(bool capture = true, const std::string& before = {}) {
        auto page = std::make_unique<PageHarness>();
        auto* settings = webkit_web_view_get_settings(page->view());
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        g_signal_connect(page->view(), "permission-request", G_CALLBACK(allow_media), nullptr);
        if (!before.empty())
            page->add_script(before, Frames::Top);
        BridgeConfig config{.capture = capture, .noise = true, .origin = origin};
        page->add_script(
            render_bridge_script(resources::bridge_js_text(), resources::media_js_text(), config),
            Frames::Top);
        page->load(origin + "/");
        return page;
    }

    // The messages posted so far, parsed.
    static std::vector<json> posted(PageHarness& page) {
        std::vector<json> messages;
        for (const auto& text : page.take_messages())
            messages.push_back(json::parse(text));
        return messages;
    }
    // Starts a share and gives its "capture:pick" message.
    static json ask(PageHarness& page, const std::string& options = "{video: true}") {
        page.run("share(" + options + ")");
        if (!page.wait_for_messages(1))
            return {};
        auto messages = posted(page);
        return messages.empty() ? json{} : messages.back();
    }
    static void answer(PageHarness& page, const json& payload) {
        page.run(page_event_script("capture", payload));
    }
    static json outcome(PageHarness& page) {
        PageHarness::spin_until([&] { return page.value("window.outcome") != "null"; });
        return json::parse(page.value("window.outcome"));
    }
    bool shade_shown(PageHarness& page) {
        return page.value("!!document.getElementById('tarnwick-share-dim')") == "true";
    }

    static inline std::unique_ptr<httplib::Server> server;
    static inline std::thread listener;
    static inline int port = 0;
    static inline std::string origin;
};

TEST_F(MediaPage, LiveTracksAreCountedOnceEach) {
    auto page = open();
    const std::string active = R"({"active":true,"type":"media"})";
    const std::string idle = R"({"active":false,"type":"media"})";
    ASSERT_TRUE(page->run_async("window.mic = (await navigator.mediaDevices.getUserMedia({audio: true}))"
                                ".getTracks()[0]; return mic.__tarnwickWatched;")
                    .json == "true");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{active});
    page->run_async(
        "window.camera = (await navigator.mediaDevices.getUserMedia({video: true})).getTracks()[0];");
    page->run("mic.stop(); mic.stop(); mic.dispatchEvent(new Event('ended'));");
    EXPECT_TRUE(page->take_messages().empty());
    // The engine's own "ended" releases a track as its stop does, and only once.
    page->run("camera.dispatchEvent(new Event('ended')); camera.stop();");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{idle});
    EXPECT_EQ(page->value("[mic.readyState, camera.readyState]"), R"(["ended","ended"])");

    page->run_async("(await navigator.mediaDevices.getUserMedia({audio: true})).getTracks()[0].stop();");
    EXPECT_EQ(page->take_messages(), (std::vector<std::string>{active, idle}));
}

TEST_F(MediaPage, WithoutOwnCaptureTheWebViewsPickerIsUsedAndCounted) {
    auto page = open(false);
    page->run("share({video: true})");
    EXPECT_EQ(outcome(*page), (json{{"ok", true}}));
    EXPECT_EQ(page->value(
                  "[navigator.mediaDevices.getDisplayMedia.__tarnwickDesktop, stream.getTracks()[0].label]"),
              R"([true,"Mock screen device 1"])");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"active":true,"type":"media"})"});
}

TEST_F(MediaPage, ThePickMessageCarriesTheAskedQuality) {
    struct Case {
        const char* options;
        const char* pick;
    };
    const Case cases[] = {
        {"{video: {height: {ideal: 720}, frameRate: 30}}",
         R"({"audio":false,"quality":{"height":720,"fps":30}})"},
        {"{video: {height: {max: 1080}, frameRate: {exact: 15}}, audio: true}",
         R"({"audio":true,"quality":{"height":1080,"fps":15}})"},
        {"{video: true, audio: true, systemAudio: 'exclude'}",
         R"({"audio":false,"quality":{"audio":false}})"},
        {"{video: {height: 'tall', frameRate: {min: 5}}, audio: 'yes'}", R"({"audio":false,"quality":{}})"},
        {"undefined", R"({"audio":false,"quality":{}})"},
    };
    auto page = open();
    for (const auto& c : cases) {
        auto pick = ask(*page, c.options);
        EXPECT_EQ(pick["type"], "capture:pick") << c.options;
        pick.erase("type");
        pick.erase("devices");
        EXPECT_EQ(pick, json::parse(c.pick)) << c.options;
        answer(*page, {{"ok", false}, {"reason", "cancelled"}});
        outcome(*page);
    }

    // Cameras the page may use, once it may see them.
    EXPECT_EQ(ask(*page)["devices"], json::array());
    answer(*page, {{"ok", false}, {"reason", "cancelled"}});
    outcome(*page);
    page->run_async("(await navigator.mediaDevices.getUserMedia({video: true})).getTracks()[0].stop();");
    page->take_messages();
    auto cameras = ask(*page)["devices"];
    ASSERT_EQ(cameras.size(), 2u) << cameras;
    EXPECT_EQ(cameras[0]["label"], "Mock video device 1");
    EXPECT_EQ(cameras[0]["id"].get<std::string>().size(), 40u);
}

TEST_F(MediaPage, RefusingAnswersRejectAndTheShadeGoes) {
    struct Case {
        json answer;
        const char* outcome;
    };
    const Case cases[] = {
        {{{"ok", false}, {"reason", "busy"}}, R"({"name":"NotAllowedError","message":"Permission denied"})"},
        {{{"ok", false}, {"reason", "cancelled"}},
         R"({"name":"NotAllowedError","message":"Permission denied"})"},
        {{{"ok", false}, {"reason", "unknown"}},
         R"({"name":"NotAllowedError","message":"Permission denied"})"},
        {json::object(), R"({"name":"NotAllowedError","message":"Permission denied"})"},
        // The web view's own picker: in the test build, the engine's mock screen.
        {{{"fallback", true}}, R"({"ok":true})"},
    };
    auto page = open();
    for (const auto& c : cases) {
        ask(*page);
        EXPECT_TRUE(shade_shown(*page));
        answer(*page, c.answer);
        EXPECT_EQ(outcome(*page), json::parse(c.outcome)) << c.answer;
        EXPECT_FALSE(shade_shown(*page)) << c.answer;
    }
    EXPECT_EQ(page->value("stream.getTracks()[0].label"), R"("Mock screen device 1")");
    // An answer with nothing waiting is dropped.
    answer(*page, {{"fallback", true}});
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"active":true,"type":"media"})"});
}

TEST_F(MediaPage, TheShadeAndEscapeCancelWhileThePickerIsOpen) {
    auto page = open();
    ask(*page);
    EXPECT_EQ(page->value(R"js((() => {
        const s = getComputedStyle(document.getElementById("tarnwick-share-dim"));
        return [s.position, s.zIndex, s.backgroundColor, s.animationName, s.top, s.bottom];
    })())js"),
              R"js(["fixed","2147483645","rgba(0, 0, 0, 0.7)","tarnwick-dim","0px","0px"])js");
    page->run("document.getElementById('tarnwick-share-dim').dispatchEvent(new MouseEvent('mousedown', "
              "{bubbles: true}))");
    page->press_key(GDK_KEY_Escape);
    EXPECT_EQ(page->take_messages(),
              (std::vector<std::string>{R"({"type":"capture:cancel"})", R"({"type":"capture:cancel"})"}));

    // A second request while the first waits is refused; the first is still answered.
    page->run("window.second = null; navigator.mediaDevices.getDisplayMedia({video: true})"
              ".catch((e) => second = [e.name, e.message])");
    PageHarness::spin_until([&] { return page->value("window.second") != "null"; });
    EXPECT_EQ(page->value("second"), R"(["InvalidStateError","The screen share picker is already open"])");
    EXPECT_EQ(page->value("window.outcome"), "null");
    EXPECT_TRUE(page->take_messages().empty());
    answer(*page, {{"ok", false}, {"reason", "cancelled"}});
    EXPECT_EQ(outcome(*page)["name"], "NotAllowedError");

    // Once answered, neither Escape nor the shade reach the shell.
    page->press_key(GDK_KEY_Escape);
    EXPECT_TRUE(page->take_messages().empty());
    EXPECT_FALSE(shade_shown(*page));
}

TEST_F(MediaPage, ACameraPickOpensThatCameraAtMost1080) {
    auto page = open();
    page->run_async("(await navigator.mediaDevices.getUserMedia({video: true})).getTracks()[0].stop();");
    page->take_messages();
    auto cameras = ask(*page)["devices"];
    ASSERT_EQ(cameras.size(), 2u);
    answer(*page, {{"device", cameras[1]["id"]}, {"fps", 15}, {"height", 1440}, {"ok", true}});
    ASSERT_EQ(outcome(*page), (json{{"ok", true}}));
    EXPECT_EQ(json::parse(
                  page->value("(() => { const t = stream.getVideoTracks()[0]; "
                              "return [stream.getAudioTracks().length, t.label, t.getConstraints()]; })()")),
              json::parse(R"([0, "Mock video device 2",
                              {"deviceId": {"exact": )" +
                          cameras[1]["id"].dump() + R"(},
                               "height": {"ideal": 1080}, "frameRate": {"ideal": 15}}])"));
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"active":true,"type":"media"})"});
}

} // namespace
} // namespace tarnwick::shell
