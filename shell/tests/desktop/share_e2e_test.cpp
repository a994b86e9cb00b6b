// Screen sharing through the program's own picker, in the whole program under Xvfb and openbox:
// a real click in the page asks to share, the picker opens over the main window, a real click on
// the screen tile starts the loopback stream, and the page's track shows what the X screen shows.
#include "picker_steps.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <regex>

// Last: it brings Xlib, whose macros would break the headers above.
#include "screenshot.h"

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
static const std::map<std::string, std::string> MOCK_DEVICES{{"TARNWICK_TEST_MOCK_CAPTURE", "1"}};

// A click anywhere in the page asks to share (in mode "twice", a second request follows 600 ms
// later); once a stream runs, the next click stops it. The page reports each colour change of
// the stream's bottom-right corner, drawn through a canvas. Other modes:
// - "steal": the page uses the stream's ticket itself before the bridge opens it;
// - "camera": the page opens and stops a camera before it is ready, so the cameras have ids;
// - "microphone": each click takes the next step of a call: two microphone tracks, then stopping
//   the first, then the second.
static constexpr const char* SHARE_PAGE_TEMPLATE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%;background:#2f7d5b">share</button>
<video id="v" muted style="display:none"></video>
<script>
const MODE = "__MODE__";
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
if (MODE === "steal") {
  // Opens the stream with the ticket first; the bridge's own opening then comes second.
  const Socket = window.WebSocket;
  window.WebSocket = function (url) {
    if (!String(url).includes("/stream/")) return new Socket(url);
    const late = {close() { if (this.socket) this.socket.close(); }};
    const first = new Socket(url);
    first.onopen = () => {
      report("ticket used");
      first.close();
      const second = new Socket(url);
      late.socket = second;
      second.binaryType = late.binaryType || "blob";
      for (const name of ["onopen", "onerror", "onclose", "onmessage"])
        second[name] = (event) => { if (late[name]) late[name](event); };
    };
    first.onerror = () => report("ticket refused the first time");
    return late;
  };
}
let calls = 0;
let stopShare = null;
const ask = (n) => navigator.mediaDevices.getDisplayMedia({video: {height: 720, frameRate: 30}}).then(
  (stream) => {
    const track = stream.getVideoTracks()[0];
    report("shared", {n: n, label: track.label, settings: track.getSettings()});
    watch(stream);
  },
  (e) => report("refused", {n: n, name: e.name, message: e.message}));
const microphones = [];
const callSteps = [
  async () => {
    for (let i = 0; i < 2; ++i)
      microphones.push((await navigator.mediaDevices.getUserMedia({audio: true})).getAudioTracks()[0]);
  },
  async () => microphones[0].stop(),
  async () => microphones[1].stop(),
];
document.getElementById("go").onclick = () => {
  if (MODE === "microphone") {
    const step = callSteps.shift();
    step().then(() => report("call", {live: microphones.map((t) => t.readyState)}),
                (e) => report("call", {error: e.name + ": " + e.message}));
    return;
  }
  if (stopShare) { stopShare(); stopShare = null; report("stopped"); return; }
  const n = ++calls;
  ask(n);
  const began = Date.now();
  const shade = setInterval(() => {
    const shown = !!document.getElementById("tarnwick-share-dim");
    if (!shown && Date.now() - began < 5000) return;
    clearInterval(shade);
    report("asked", {n: n, shade: shown});
  }, 20);
  if (MODE === "twice") setTimeout(() => ask(n + 100), 600);
};
function watch(stream) {
  const track = stream.getVideoTracks()[0];
  track.addEventListener("ended", () => report("ended"));
  stopShare = () => track.stop();
  const video = document.getElementById("v");
  video.srcObject = stream;
  video.play();
  const canvas = document.createElement("canvas");
  let last = "";
  setInterval(() => {
    if (!video.videoWidth) return;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext("2d");
    context.drawImage(video, 0, 0);
    const d = context.getImageData(canvas.width - 8, canvas.height - 8, 1, 1).data;
    const colour = [d[0] >> 4, d[1] >> 4, d[2] >> 4].join(",");
    if (colour === last) return;
    last = colour;
    report("colour", {colour: [d[0], d[1], d[2]], width: canvas.width, height: canvas.height});
  }, 50);
}
const cameras = MODE === "camera"
  ? navigator.mediaDevices.getUserMedia({video: true}).then((s) => s.getTracks().forEach((t) => t.stop()))
  : Promise.resolve();
cameras.finally(() => report("ready", {capture: typeof navigator.mediaDevices.getDisplayMedia.__tarnwickDesktop}));
</script></body></html>)";

static std::string share_page(const std::string& mode = "once") {
    std::string page = SHARE_PAGE_TEMPLATE;
    page.replace(page.find("__MODE__"), 8, mode);
    return page;
}

static void paint_screen(const std::string& colour) {
    command_output("xsetroot -solid '" + colour + "'");
}

// TCP ports the process listens on.
static std::vector<int> listening_ports(pid_t pid) {
    std::vector<int> ports;
    std::istringstream lines(command_output("ss -Hltnp"));
    std::string line;
    std::regex port(R"(127\.0\.0\.1:(\d+))");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos &&
            std::regex_search(line, match, port))
            ports.push_back(std::stoi(match[1]));
    }
    return ports;
}

class Share : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void SetUp() override {
        server.set_file("/app", share_page(), "text/html; charset=utf-8");
        // Away from the bottom-right corner of the screen, which the page samples.
        write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
        paint_screen("#000000");
    }
    void TearDown() override {
        if (HasFailure() && m_program) {
            std::fprintf(stderr, "--- program output\n%s\n", m_program->log().c_str());
            std::fprintf(stderr, "--- log file\n%s\n", log_file().c_str());
        }
    }

    std::string start(std::map<std::string, std::string> env = {}) {
        m_program = std::make_unique<Program>(home, std::vector<std::string>{}, std::move(env));
        auto window = x11::wait_for_window(PAGE_TITLE);
        EXPECT_TRUE(window);
        EXPECT_TRUE(server.wait_for_report("ready"));
        // A frame of the page beside where the clicks go (its label is there), so that they land in it.
        EXPECT_TRUE(window && wait_for_colour(*window, 400, 350, PAGE_BUTTON_COLOUR))
            << "the page never showed";
        return window.value_or("");
    }

    std::string log_file() const { return read_file(home.cache_dir() / "tarnwick.log"); }
    size_t log_count(const std::string& text) const { return occurrences(log_file(), text); }

    // The data of a report of `event` that satisfies `match`, if `r` is one.
    static std::optional<json> report_in(const RecordedRequest& r, const std::string& event,
                                         const std::function<bool(const json&)>& match = {}) {
        if (r.path != "/report")
            return std::nullopt;
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || body.value("event", "") != event || (match && !match(body)))
            return std::nullopt;
        return body;
    }

    // The first report of `event` whose data satisfies `match`.
    std::optional<json> report(const std::string& event, std::function<bool(const json&)> match = {},
                               std::chrono::milliseconds timeout = 20s) {
        auto found = server.wait_for(
            [&](const RecordedRequest& r) { return report_in(r, event, match).has_value(); }, timeout);
        if (!found)
            return std::nullopt;
        return report_in(*found, event);
    }

    size_t report_count(const std::string& event) const {
        return server.count([&](const RecordedRequest& r) { return report_in(r, event).has_value(); });
    }

    // The picker over `main`, once its page has asked for the sources.
    std::optional<std::string> ask_to_share(const std::string& main) {
        return tarnwick::testing::ask_to_share(main, [this] { return log_count("capture sources in"); });
    }

    // Loads the page in `mode`, asks to share from it, and picks the first tile of a tab.
    [[nodiscard]] bool share_from(const std::string& mode, int tab,
                                  std::map<std::string, std::string> env = {}) {
        server.set_file("/app", share_page(mode), "text/html; charset=utf-8");
        auto picker = ask_to_share(start(std::move(env)));
        if (picker)
            pick(*picker, tab);
        return picker.has_value();
    }

    std::optional<json> refusal(int n) {
        return report("refused", [n](const json& r) { return r.value("n", 0) == n; });
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> m_program;
};

static bool near(const json& colour, int r, int g, int b) {
    auto close = [](const json& value, int expected) { return std::abs(value.get<int>() - expected) <= 24; };
    return colour.is_array() && colour.size() == 3 && close(colour[0], r) && close(colour[1], g) &&
           close(colour[2], b);
}

TEST_F(Share, AClickedScreenTileStreamsTheScreenIntoThePage) {
    std::string main = start();
    auto ports_before = listening_ports(m_program->pid());
    paint_screen("#ff0000");
    auto picker = ask_to_share(main);
    ASSERT_TRUE(picker) << "no picker window";

    x11::Geometry outer = x11::geometry(main);
    x11::Geometry box = x11::geometry(*picker);
    EXPECT_EQ(box.width, 732);
    EXPECT_EQ(box.height, 592);
    EXPECT_NEAR(box.x, outer.x + (outer.width - 732) / 2, 2);
    EXPECT_NEAR(box.y, outer.y + (outer.height - 592) / 2, 2);
    EXPECT_TRUE(eventually([&] { return command_output("xdotool getactivewindow") == *picker; }, 5s));
    std::string state = command_output("xprop -id " + *picker + " _NET_WM_STATE WM_TRANSIENT_FOR");
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    EXPECT_NE(state.find("window id"), std::string::npos) << "transient for the main window: " << state;
    auto asked = report("asked");
    ASSERT_TRUE(asked);
    EXPECT_TRUE((*asked)["shade"].get<bool>());
    EXPECT_EQ(listening_ports(m_program->pid()).size(), ports_before.size() + 1) << "the stream service";

    // A quick list, then one with thumbnails.
    ASSERT_TRUE(eventually([&] { return log_count("capture sources in") >= 2; }, 10s)) << log_file();
    pick(*picker, SCREEN_TAB);
    auto shared = report("shared");
    ASSERT_TRUE(shared) << "no stream";
    EXPECT_EQ((*shared)["label"], "Screen 1");
    EXPECT_EQ((*shared)["settings"]["width"], 1280);
    EXPECT_EQ((*shared)["settings"]["height"], 720);
    EXPECT_EQ((*shared)["settings"]["displaySurface"], "monitor");
    EXPECT_FALSE(x11::is_visible(PICKER_TITLE));
    EXPECT_EQ(log_count(": sharing screen:"), 1u) << "the page opened the stream with the port and ticket";

    auto red = report("colour", [](const json& r) { return near(r["colour"], 255, 0, 0); });
    ASSERT_TRUE(red) << "the track never showed the screen's red";
    EXPECT_EQ((*red)["width"], 1280);
    paint_screen("#0000ff");
    EXPECT_TRUE(report("colour", [](const json& r) { return near(r["colour"], 0, 0, 255); }))
        << "the track didn't follow the screen";

    x11::click(main, 500, 350); // stops the track in the page
    ASSERT_TRUE(report("stopped"));
    EXPECT_TRUE(eventually([&] { return log_count("stopped sharing screen:") == 1; }, 5s));
}

// From its first map the picker shows its page's colour or its page, never the theme's grey.
TEST_F(Share, ThePickerIsDarkFromItsFirstFrame) {
    std::string main = start();
    x11::click(main, 500, 350);
    auto shares = light_shares_from_first_map(PICKER_TITLE, "picker-first-map.png");
    ASSERT_GE(shares.size(), 20u) << "the picker didn't map";
    for (size_t i = 0; i < shares.size(); ++i)
        EXPECT_LT(shares[i], 0.1) << "frame " << i << " at " << i * 100 << " ms is light";
}

TEST_F(Share, EscapeAShadeClickAndTheWindowManagerCancel) {
    std::string main = start();
    auto picker = ask_to_share(main);
    ASSERT_TRUE(picker);
    x11::keys(main, "Escape"); // in the page
    auto first = refusal(1);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["name"], "NotAllowedError");
    EXPECT_TRUE(eventually([] { return !x11::is_visible(PICKER_TITLE); }, 5s));

    picker = ask_to_share(main);
    ASSERT_TRUE(picker);
    x11::click(main, 30, 300); // the shade, beside the picker and below the title bar
    auto second = refusal(2);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["name"], "NotAllowedError");
    EXPECT_TRUE(eventually([] { return !x11::is_visible(PICKER_TITLE); }, 5s));

    picker = ask_to_share(main);
    ASSERT_TRUE(picker);
    x11::keys(*picker, "Escape"); // in the picker page
    auto third = refusal(3);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["name"], "NotAllowedError");

    picker = ask_to_share(main);
    ASSERT_TRUE(picker);
    x11::close_window(*picker);
    auto fourth = refusal(4);
    ASSERT_TRUE(fourth);
    EXPECT_EQ((*fourth)["name"], "NotAllowedError");
    EXPECT_TRUE(eventually([] { return !x11::is_visible(PICKER_TITLE); }, 5s));
    EXPECT_TRUE(m_program->running());
}

TEST_F(Share, ASecondRequestWhileThePickerIsOpenIsRefusedAndTheFirstStillAnswered) {
    server.set_file("/app", share_page("twice"), "text/html; charset=utf-8");
    std::string main = start();
    auto picker = ask_to_share(main);
    ASSERT_TRUE(picker);
    auto second = refusal(101);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["name"], "InvalidStateError");
    EXPECT_TRUE(x11::is_visible(PICKER_TITLE)) << "the open picker stays";
    x11::keys(*picker, "Escape");
    auto first = refusal(1);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["name"], "NotAllowedError");
}

TEST_F(Share, TheSystemPickerSwitchLeavesSharingToTheWebView) {
    std::string main = start({{"TARNWICK_SYSTEM_PICKER", "1"}});
    auto ready = report("ready");
    ASSERT_TRUE(ready);
    auto ports = listening_ports(m_program->pid());
    x11::click(main, 500, 350);
    auto answer = report("refused", {}, 10s);
    auto shared = report("shared", {}, 1s);
    ASSERT_TRUE(answer || shared) << "the page's promise settles";
    if (answer) // the web view's own capture refuses these constraints on this engine
        std::fprintf(stderr, "web view capture: %s\n", answer->dump().c_str());
    EXPECT_FALSE(x11::is_visible(PICKER_TITLE));
    EXPECT_EQ(listening_ports(m_program->pid()), ports) << "no stream service";
    EXPECT_EQ(log_count("capture sources in"), 0u);
}

// The page uses the stream's ticket first, so the service refuses the bridge's opening: the shell
// hears of it and the page falls back to the web view's own capture. That runs after a round trip
// to the shell, outside the click, and this engine refuses it there; the promise settles all the
// same.
TEST_F(Share, ARefusedStreamIsReportedAndTheWebViewsCaptureTakesOver) {
    ASSERT_TRUE(share_from("steal", SCREEN_TAB)) << "no picker window";
    ASSERT_TRUE(report("ticket used"));
    auto refused = refusal(1);
    ASSERT_TRUE(refused) << "the page's promise settles";
    EXPECT_EQ((*refused)["name"], "InvalidStateError") << *refused;
    EXPECT_EQ((*refused)["message"], "getDisplayMedia must be called from a user gesture handler.")
        << *refused;
    EXPECT_TRUE(eventually(
        [&] { return log_count("screen share through the app failed: The screen share didn't start") == 1; },
        5s))
        << log_file();
    EXPECT_EQ(log_count(": sharing screen:"), 1u) << "only the page's own use of the ticket streamed";
    EXPECT_FALSE(report("shared", {}, 500ms));
}

TEST_F(Share, ACameraPickedInThePickerOpensInThePage) {
    ASSERT_TRUE(share_from("camera", DEVICES_TAB, MOCK_DEVICES)) << "no picker window";
    auto shared = report("shared");
    ASSERT_TRUE(shared) << "no camera";
    EXPECT_EQ((*shared)["label"], "Mock video device 1");
    EXPECT_FALSE(x11::is_visible(PICKER_TITLE));
    EXPECT_EQ(log_count(": sharing "), 0u) << "a camera needs no stream";
}

// The shell sees a call's media live from its first track until its last one ends.
TEST_F(Share, MediaIsLiveFromTheFirstMicrophoneTrackToTheLast) {
    server.set_file("/app", share_page("microphone"), "text/html; charset=utf-8");
    std::string main = start(MOCK_DEVICES);
    struct Step {
        const char* tracks; // their states after the step
        size_t live, none;  // "media" changes the shell has logged by then
    };
    const Step steps[] = {
        {R"(["live","live"])", 1, 0},
        {R"(["ended","live"])", 1, 0},
        {R"(["ended","ended"])", 1, 1},
    };
    auto logged = [&](const Step& step) {
        return log_count("media in the page: live") == step.live &&
               log_count("media in the page: none") == step.none;
    };
    for (const auto& step : steps) {
        x11::click(main, 500, 350);
        json tracks = json::parse(step.tracks);
        auto call = report("call", [&](const json& r) { return r.contains("error") || r["live"] == tracks; });
        ASSERT_TRUE(call) << step.tracks;
        ASSERT_FALSE(call->contains("error")) << *call;
        EXPECT_TRUE(eventually([&] { return logged(step); }, 5s)) << step.tracks << "\n" << log_file();
        std::this_thread::sleep_for(300ms); // nothing more comes late
        EXPECT_TRUE(logged(step)) << step.tracks << "\n" << log_file();
    }
}

// The program being shared quits, and its window goes: the service ends the stream and the page's
// track ends once. (A signal, not the window manager's close: that would race the main window
// taking the focus back after the pick.)
TEST_F(Share, TheSharedWindowGoingEndsThePagesTrackOnce) {
    Program shared_app(home, {"-title", "Shared Window", "-geometry", "320x200+40+40", "share me"}, {},
                       "/usr/bin/xmessage");
    auto shared_window = x11::wait_for_window("Shared Window");
    ASSERT_TRUE(shared_window);
    ASSERT_TRUE(share_from("once", APPLICATIONS_TAB)) << "no picker window";
    auto shared = report("shared");
    ASSERT_TRUE(shared) << "no stream";
    EXPECT_EQ((*shared)["label"], "Shared Window");
    EXPECT_EQ((*shared)["settings"]["displaySurface"], "window");
    ASSERT_TRUE(eventually([&] { return log_count(": sharing window:") == 1; }, 5s));

    shared_app.kill(SIGTERM);
    ASSERT_TRUE(shared_app.wait_exit(5s));
    ASSERT_TRUE(report("ended")) << "the track didn't end";
    EXPECT_TRUE(eventually([&] { return log_count("stopped sharing window:") == 1; }, 5s));
    EXPECT_TRUE(eventually([&] { return log_count("media in the page: none") == 1; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(report_count("ended"), 1u);
}
