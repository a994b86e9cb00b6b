// The page media part in the real engine: the bridge with its media part in a WebKitGTK web view
// under Xvfb, the engine's mock camera and microphone, the test standing in for the shell's
// answers, and a real WebSocket server in the test feeding frame messages.

#include "capture/frames.h"
#include "page_harness.h"
#include "page_server.h"
#include "shell/page/bridge.h"
#include "shell_resources.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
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
    window.video = video;
    await video.play();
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

// The same page under a policy that refuses data: images.
const std::string STRICT_PAGE = std::string(APP_PAGE).replace(
    std::string_view(APP_PAGE).find("<head>") + 6, 0,
    R"(<meta http-equiv="Content-Security-Policy" content="img-src 'self' blob:">)");

// Lets the engine's mock camera and microphone through, as the program does for the web app.
gboolean allow_media(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Only camera and microphone requests are granted. Any other kind returns FALSE, which leaves
    // the request to WebKit's default handling.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

// One WebSocket peer at a time, driven step by step from the test: each step runs on the server's
// thread and gives a future the test waits on while the page's loop spins.
class FrameServer {
  public:
    // Port 0 lets the system pick a free loopback port. It is read back before the thread starts,
    // so a test can hand it to the page straight away.
    FrameServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = m_acceptor.local_endpoint().port();
        m_thread = std::thread([this] { serve(); });
    }
    // An empty step is the stop signal for serve. Steps queued before it still run, and join waits
    // for them.
    ~FrameServer() {
        {
            std::lock_guard lock(m_mutex);
            m_steps.push_back({});
        }
        m_wake.notify_one();
        m_thread.join();
    }

    using Socket = websocket::stream<asio::ip::tcp::socket>;

    // Steps run one at a time on the server thread, in the order they were posted, so a send never
    // overtakes the accept before it. The promise sits in a shared_ptr because std::function needs
    // a copyable callable. A thrown exception reaches the test as false instead of ending the
    // thread.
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
        // The poll bounds the wait at 10 s, so a page that never connects fails this step instead
        // of blocking every later one. The upgrade request is read by hand so its target can be
        // recorded before the handshake completes with it.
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
        // Each message sets its own type, so a text message can be sent between binary ones. A
        // successful accept must come first, since m_socket is empty until then.
        return post([this, bytes = std::move(bytes), binary] {
            m_socket->binary(binary);
            m_socket->write(asio::buffer(bytes));
            return true;
        });
    }
    std::future<bool> close() {
        return post([this] {
            m_socket->close(websocket::close_code::normal);
            return true;
        });
    }
    // Reads until the page closes the socket; false when it stays open for 10 s.
    std::future<bool> closed_by_page() {
        // Incoming messages are discarded. The read fails once the page's close frame or end of
        // stream arrives, which counts as closed. Ten seconds with nothing to read gives false.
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
    // True only when the descriptor has data, or a connection to accept, within 10 s. A timeout or
    // poll error is false.
    static bool readable(int fd) {
        pollfd poller{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&poller, 1, 10000) == 1;
    }
    void serve() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock lock(m_mutex);
                // The predicate covers steps posted before this wait began, and spurious wakeups.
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

// The page's GLib loop must keep running while the server thread works, so this spins it for up to
// 15 s. get is reached only when the future is ready, so a timeout never blocks here.
bool wait(std::future<bool> future) {
    bool ready = PageHarness::spin_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(15));
    return ready && future.get();
}

struct Rgb {
    uint8_t r, g, b;
};

// A frame message of one colour: kind 1, width, height, microsecond time stamp, JPEG.
std::vector<uint8_t> frame(Rgb colour, uint32_t width = 64, uint32_t height = 36, uint64_t time = 0) {
    // An opaque RGBA image of one colour, which is then JPEG-encoded at quality 90.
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
    // Header, then width and height as 4 bytes each and the time as 8 bytes, all least significant
    // byte first. At 64x36 the message begins 1, 64,0,0,0, 36,0,0,0, then eight time bytes: 17
    // bytes before the JPEG.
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
    // GTK is initialised once for the suite. One page server serves both pages to every test, and
    // its origin goes into each bridge config.
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        server =
            std::make_unique<test::PageServer>(std::initializer_list<std::pair<const char*, const char*>>{
                {"/", APP_PAGE}, {"/strict", STRICT_PAGE.c_str()}});
        origin = "http://127.0.0.1:" + std::to_string(server->port);
    }
    static void TearDownTestSuite() { server.reset(); }

    // The before-script is added ahead of the bridge so it can replace page functions the bridge
    // later calls, as the slow createImageBitmap does. Mock capture devices plus allow_media let
    // getUserMedia succeed without a prompt.
    std::unique_ptr<PageHarness> open(bool capture = true, const std::string& before = {},
                                      const std::string& path = "/") {
        auto page = std::make_unique<PageHarness>();
        auto* settings = webkit_web_view_get_settings(page->view());
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        g_signal_connect(page->view(), "permission-request", G_CALLBACK(allow_media), nullptr);
        if (!before.empty())
            page->add_script(before, Frames::Top);
        // capture picks the path: with it the bridge posts capture:pick and waits for an answer,
        // without it the web view's own getDisplayMedia picker is used.
        BridgeConfig config{.capture = capture, .noise = true, .origin = origin};
        page->add_script(
            render_bridge_script(resources::bridge_js_text(), {.media = resources::media_js_text()}, config),
            Frames::Top);
        page->load(origin + path);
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
    // share resets window.outcome to null first, so this waits for this share's result. On timeout
    // it parses "null".
    static json outcome(PageHarness& page) {
        PageHarness::spin_until([&] { return page.value("window.outcome") != "null"; });
        return json::parse(page.value("window.outcome"));
    }
    bool shade_shown(PageHarness& page) {
        return page.value("!!document.getElementById('tarnwick-share-dim')") == "true";
    }

    static inline std::unique_ptr<test::PageServer> server;
    static inline std::string origin;
};

// The page is reported active while any watched track is live. The first getUserMedia posts
// active, the second track posts nothing, and idle follows only when the last live track is
// released.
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
    // Repeated stops and a synthetic ended on the mic post nothing, because the camera is still
    // live.
    page->run("mic.stop(); mic.stop(); mic.dispatchEvent(new Event('ended'));");
    EXPECT_TRUE(page->take_messages().empty());
    // The engine's own "ended" releases a track as its stop does, and only once.
    page->run("camera.dispatchEvent(new Event('ended')); camera.stop();");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{idle});
    EXPECT_EQ(page->value("[mic.readyState, camera.readyState]"), R"(["ended","ended"])");

    page->run_async("(await navigator.mediaDevices.getUserMedia({audio: true})).getTracks()[0].stop();");
    EXPECT_EQ(page->take_messages(), (std::vector<std::string>{active, idle}));
}

// With the bridge's capture off, getDisplayMedia is still wrapped (marked __tarnwickDesktop). The
// engine's mock screen stream counts as active media.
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
    // Ideal, max, plain and exact values all map to height and fps. systemAudio 'exclude' turns
    // audio off and marks quality.audio false. Values of the wrong type, and undefined options,
    // give an empty quality.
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
        // Each share is cancelled and settled before the next ask. Otherwise the next request
        // would be refused as 'picker already open'.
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
    // Each refusal rejects with the same NotAllowedError, including an unknown reason and an empty
    // answer. Only fallback resolves, through the engine's picker.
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

// The shade is a fixed, full-height overlay just under the maximum z-index. Mousedown on it and
// Escape each post capture:cancel, but neither settles the share; only the shell's answer does, so
// outcome stays null.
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

// A camera answer opens the chosen device by exact id. The requested height 1440 is capped to an
// ideal of 1080, and fps 15 becomes an ideal frame rate. No audio track is added.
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

// A stream answer for the server's port.
json stream_answer(uint16_t port, const char* kind = "screen", const char* name = "Screen 1") {
    return {{"audio", false}, {"fps", 30},    {"height", 36},      {"kind", kind}, {"name", name},
            {"ok", true},     {"port", port}, {"ticket", "t0ken"}, {"width", 64}};
}

// Allows 24 per channel for JPEG loss and scaling; RED 230,20,20 shown as 215,35,30 passes. An
// empty value, or null before the video has a size, is false.
bool near(const std::string& shown, Rgb colour) {
    auto value = json::parse(shown.empty() ? "null" : shown);
    if (!value.is_array())
        return false;
    auto close = [](int a, int b) { return std::abs(a - b) <= 24; };
    return close(value[0], colour.r) && close(value[1], colour.g) && close(value[2], colour.b);
}

class MediaStreamPage : public MediaPage {
  protected:
    // Shares through the server and shows the stream in a video once the first frame is in.
    std::unique_ptr<PageHarness> share(FrameServer& frames, const std::string& before = {},
                                       const char* kind = "screen", const char* name = "Screen 1",
                                       const std::string& path = "/") {
        // accept is queued before the answer, so the server thread is already polling when the
        // page connects. Separate counters for the ended listener and onended show whether each
        // fires once.
        auto page = open(true, before, path);
        ask(*page);
        auto accepted = frames.accept();
        answer(*page, stream_answer(frames.port, kind, name));
        EXPECT_TRUE(wait(std::move(accepted)));
        EXPECT_EQ(outcome(*page), (json{{"ok", true}}));
        page->run("window.ended = 0; window.onEndedCalls = 0; const t = stream.getTracks()[0];"
                  "t.addEventListener('ended', () => ended++); t.onended = () => onEndedCalls++;"
                  "show();");
        return page;
    }
    static bool shows(PageHarness& page, Rgb colour) {
        return PageHarness::spin_until([&] { return near(page.value("colour()"), colour); });
    }
};

constexpr Rgb RED{230, 20, 20};
constexpr Rgb BLUE{20, 20, 230};
constexpr Rgb GREEN{20, 200, 40};

// Settings and constraints come from the answer's size and fps, and applyConstraints cannot change
// the width.
TEST_F(MediaStreamPage, FramesBecomeALiveTrackThatFollowsThem) {
    FrameServer frames;
    auto page = share(frames);
    EXPECT_EQ(frames.path, "/stream/t0ken");
    EXPECT_EQ(json::parse(page->value(R"js((() => {
        const t = stream.getTracks()[0];
        return [stream.getTracks().length, t.kind, t.label, t.contentHint, t.getSettings(), t.getConstraints()];
    })())js")),
              json::parse(R"([1, "video", "Screen 1", "detail",
                  {"deviceId": "screen", "width": 64, "height": 36, "frameRate": 30, "displaySurface": "monitor"},
                  {"width": {"ideal": 64, "max": 64}, "height": {"ideal": 36, "max": 36},
                   "frameRate": {"ideal": 30, "max": 30}}])"))
        << page->value("stream.getTracks()[0].getSettings()");
    EXPECT_EQ(page->run_async("await stream.getTracks()[0].applyConstraints({width: 9}); "
                              "return stream.getTracks()[0].getSettings().width;")
                  .json,
              "64");

    ASSERT_TRUE(wait(frames.send(frame(RED))));
    EXPECT_TRUE(shows(*page, RED));

    // Messages that are no frame, and a frame that does not decode, change nothing.
    auto broken = frame(GREEN);
    broken.resize(40);
    ASSERT_TRUE(wait(frames.send({'h', 'i'}, false)));
    ASSERT_TRUE(wait(frames.send({})));
    ASSERT_TRUE(wait(frames.send({1, 2, 3})));
    auto other_kind = frame(GREEN);
    other_kind[0] = 2;
    ASSERT_TRUE(wait(frames.send(other_kind)));
    ASSERT_TRUE(wait(frames.send(broken)));
    PageHarness::spin_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(shows(*page, RED));
    EXPECT_EQ(page->value("ended"), "0");

    // A new size and colour come through.
    ASSERT_TRUE(wait(frames.send(frame(BLUE, 128, 72))));
    EXPECT_TRUE(shows(*page, BLUE));
    EXPECT_EQ(page->value("[video.videoWidth, stream.getTracks()[0].getSettings().width]"), "[128,128]");
}

TEST_F(MediaStreamPage, OnlyTheNewestWaitingFrameIsDrawn) {
    // Slow decoding, so that frames pile up behind the first; widths tell them apart.
    FrameServer frames;
    // Each decode is held for an extra 150 ms and its width recorded, so frames pile up while one
    // is decoding.
    auto page = share(frames, R"(
        const decode = window.createImageBitmap;
        window.decoded = [];
        window.createImageBitmap = async (blob) => {
          const picture = await decode(blob);
          await new Promise((resolve) => setTimeout(resolve, 150));
          decoded.push(picture.width);
          return picture;
        };)");
    // Each send here only queues a step, which the server thread runs right after this one, all
    // ten back to back. Their futures are dropped, so wait covers only the queuing. Widths run 64,
    // 66 and so on to 82 for the green last frame.
    ASSERT_TRUE(wait(frames.post([&] {
        for (uint32_t step = 0; step < 10; ++step)
            frames.send(frame(step == 9 ? GREEN : RED, 64 + 2 * step, 36));
        return true;
    })));
    // Decoding is done once the newest frame, width 82, is decoded. Three or fewer decodes out of
    // ten shows that frames waiting behind a decode are replaced by the newest.
    ASSERT_TRUE(PageHarness::spin_until([&] { return page->value("decoded[decoded.length - 1]") == "82"; }));
    PageHarness::spin_for(std::chrono::milliseconds(400));
    auto decoded = json::parse(page->value("decoded"));
    EXPECT_EQ(decoded.front(), 64) << decoded;
    EXPECT_LE(decoded.size(), 3u) << decoded;
    EXPECT_TRUE(shows(*page, GREEN));
    EXPECT_EQ(page->value("stream.getTracks()[0].getSettings().width"), "82");
}

// The CSP allows only self and blob: images, so frames must reach the video without data: URLs.
TEST_F(MediaStreamPage, APageThatRefusesDataImagesStillGetsItsFrames) {
    FrameServer frames;
    auto page = share(frames, {}, "screen", "Screen 1", "/strict");
    ASSERT_TRUE(wait(frames.send(frame(RED))));
    EXPECT_TRUE(shows(*page, RED));
    ASSERT_TRUE(wait(frames.send(frame(BLUE, 128, 72))));
    EXPECT_TRUE(shows(*page, BLUE));
}

// How many frames the page holds: the stream's decoding frame is its only one.
constexpr const char* FRAMES_IN_PAGE = "document.querySelectorAll('iframe').length";

TEST_F(MediaStreamPage, PicturesOfEveryLengthDecode) {
    // A picture's base64 ends in one of three ways; bytes after a JPEG's end change nothing.
    FrameServer frames;
    auto page = share(frames);
    const Rgb colours[] = {RED, BLUE, GREEN};
    for (size_t extra = 0; extra < 3; ++extra) {
        auto message = frame(colours[extra]);
        // Zero, one or two trailing zero bytes shift the picture's length by one each time, so the
        // three lengths give the three base64 endings.
        message.insert(message.end(), extra, 0);
        ASSERT_TRUE(wait(frames.send(message)));
        EXPECT_TRUE(shows(*page, colours[extra])) << extra << " bytes after the picture";
        // A data: URL that didn't decode would have switched the stream to Blobs, and dropped
        // the frame that decodes data: pictures.
        EXPECT_EQ(page->value(FRAMES_IN_PAGE), "1") << extra;
    }
}

// Removing the decoding frame does not end the stream: the next frame still shows and there is one
// decoding frame again. Stopping the track removes it.
TEST_F(MediaStreamPage, FramesOutliveThePageRemovingTheDecodingFrame) {
    FrameServer frames;
    auto page = share(frames);
    ASSERT_TRUE(wait(frames.send(frame(RED))));
    EXPECT_TRUE(shows(*page, RED));
    page->run("document.querySelectorAll('iframe').forEach((f) => f.remove())");
    ASSERT_TRUE(wait(frames.send(frame(BLUE, 128, 72))));
    EXPECT_TRUE(shows(*page, BLUE));
    EXPECT_EQ(page->value(FRAMES_IN_PAGE), "1");

    page->run("stream.getTracks()[0].stop()");
    EXPECT_TRUE(PageHarness::spin_until([&] { return page->value(FRAMES_IN_PAGE) == "0"; }))
        << "the decoding frame outlived the share";
}

// Both ways the source can end, a kind-3 message or the server closing the socket, end the track
// once. The page closes the socket after the marker. A window share with an empty name is labelled
// "Window".
TEST_F(MediaStreamPage, TheSourceEndingFiresEndedOnce) {
    struct Case {
        const char* how;
        bool end_marker;
    };
    for (const auto& c : {Case{"end marker", true}, Case{"socket closed", false}}) {
        FrameServer frames;
        auto page = share(frames, {}, "window", "");
        ASSERT_TRUE(wait(frames.send(frame(RED))));
        EXPECT_EQ(
            page->value("[stream.getTracks()[0].label, stream.getTracks()[0].getSettings().displaySurface]"),
            R"(["Window","window"])");
        page->take_messages();
        if (c.end_marker) {
            ASSERT_TRUE(wait(frames.send({3})));
            EXPECT_TRUE(wait(frames.closed_by_page())) << c.how;
        } else {
            ASSERT_TRUE(wait(frames.close()));
        }
        ASSERT_TRUE(PageHarness::spin_until([&] { return page->value("ended") != "0"; })) << c.how;
        PageHarness::spin_for(std::chrono::milliseconds(200));
        EXPECT_EQ(page->value("[ended, onEndedCalls, stream.getTracks()[0].readyState]"), R"([1,1,"ended"])")
            << c.how;
        EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"active":false,"type":"media"})"})
            << c.how;
        // The page stopping it afterwards changes nothing.
        page->run("stream.getTracks()[0].stop()");
        EXPECT_EQ(page->value("[ended, onEndedCalls]"), "[1,1]");
        EXPECT_TRUE(page->take_messages().empty());
    }
}

// A stop from the page closes the socket and posts idle, but fires neither ended nor onended.
TEST_F(MediaStreamPage, StoppingTheTrackClosesTheSocket) {
    FrameServer frames;
    auto page = share(frames);
    ASSERT_TRUE(wait(frames.send(frame(RED))));
    page->take_messages();
    page->run("stream.getTracks()[0].stop()");
    EXPECT_TRUE(wait(frames.closed_by_page()));
    EXPECT_EQ(page->value("[ended, onEndedCalls, stream.getTracks()[0].readyState]"), R"([0,0,"ended"])");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"active":false,"type":"media"})"});
}

// The FrameServer is destroyed when the block ends, so its port has no listener when the page
// connects. The page posts capture:failed, and the engine's refusal comes from the fallback.
TEST_F(MediaStreamPage, AStreamThatDoesNotOpenIsReportedAndFallsBack) {
    uint16_t closed_port = 0;
    {
        FrameServer gone;
        closed_port = gone.port;
    }
    auto page = open();
    ask(*page);
    answer(*page, stream_answer(closed_port));
    // The engine's own picker wants the page's user gesture, which is gone after the failed
    // opening: the share settles with the engine's refusal.
    EXPECT_EQ(outcome(*page), json::parse(R"({"name": "InvalidStateError",
        "message": "getDisplayMedia must be called from a user gesture handler."})"));
    EXPECT_EQ(
        page->take_messages(),
        std::vector<std::string>{R"({"reason":"The screen share didn't start","type":"capture:failed"})"});
}

} // namespace
} // namespace tarnwick::shell
