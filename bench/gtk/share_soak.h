#pragma once

// A long share's parts: a window whose picture changes at 60 Hz, a page that shares it at 720p30
// through the program's picker and counts the frames its track presents, the engine's processes
// below the program, and the trend of memory samples.

#include "bench/gtk/process_tree.h"
#include "capture/x11/display.h"
#include "shell/tests/desktop/capture_memory.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace tarnwick::testing::soak {

inline constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
inline constexpr const char* WINDOW_TITLE = "Changing Window";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 720;

// A click shares at 720p30 and plays the track in a small preview, as a web app shows what it
// sends; "frames" comes every 5 s with the frames presented so far.
inline constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0;background:#3050c0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%;background:#3050c0;border:0">share</button>
<video id="v" muted playsinline style="display:none;position:fixed;left:0;top:0;width:320px;height:180px"></video>
<script>
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
let asked = false;
document.getElementById("go").onclick = () => {
  if (asked) return;
  asked = true;
  navigator.mediaDevices.getDisplayMedia({video: {height: 720, frameRate: 30}}).then((stream) => {
    const track = stream.getVideoTracks()[0];
    report("shared", {label: track.label, settings: track.getSettings()});
    track.addEventListener("ended", () => report("ended"));
    const video = document.getElementById("v");
    video.style.display = "block";
    video.srcObject = stream;
    video.play();
    let presented = 0;
    const seen = (now, meta) => {
      presented = meta && meta.presentedFrames ? meta.presentedFrames : presented + 1;
      video.requestVideoFrameCallback(seen);
    };
    video.requestVideoFrameCallback(seen);
    setInterval(() => report("frames", {presented: presented, width: video.videoWidth, t: Date.now()}), 5000);
  }, (e) => report("refused", {name: e.name, message: e.message}));
};
report("ready");
</script></body></html>)";

inline xcb_screen_t* first_screen(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

// A 1280x720 top-level window that scrolls a detailed picture (text-like rows, blocks, a little
// noise) by 3 pixels 60 times a second, so that every captured frame differs from the last and
// compresses about as a busy window does. The picture is drawn once into a pixmap twice the
// window's width; each step is one copy inside the X server.
class ChangingWindow {
  public:
    ChangingWindow() : m_connection(xcb_connect(nullptr, nullptr)) {
        auto* screen = first_screen(m_connection);
        m_window = xcb_generate_id(m_connection);
        std::uint32_t values[] = {screen->black_pixel};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 600, 320, WINDOW_WIDTH,
                          WINDOW_HEIGHT, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                            8, std::uint32_t(std::strlen(WINDOW_TITLE)), WINDOW_TITLE);
        std::uint32_t hints[18] = {1 | 2 | 4 | 8, 600, 320, WINDOW_WIDTH, WINDOW_HEIGHT};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        m_gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, m_gc, m_window, 0, nullptr);
        m_pixmap = xcb_generate_id(m_connection);
        xcb_create_pixmap(m_connection, screen->root_depth, m_pixmap, m_window, 2 * WINDOW_WIDTH,
                          WINDOW_HEIGHT);
        draw_picture();
        xcb_map_window(m_connection, m_window);
        sync();
        m_thread = std::thread([this] { run(); });
    }
    ~ChangingWindow() {
        m_stop = true;
        m_thread.join();
        xcb_free_pixmap(m_connection, m_pixmap);
        xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
    }
    ChangingWindow(const ChangingWindow&) = delete;
    ChangingWindow& operator=(const ChangingWindow&) = delete;

  private:
    void sync() {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    void draw_picture() {
        constexpr int WIDTH = 2 * WINDOW_WIDTH;
        constexpr int STRIP = 32; // rows per request, well under the request size limit
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        std::vector<std::uint32_t> row_glyphs(WIDTH / 8);
        std::vector<std::uint32_t> pixels(size_t(WIDTH) * STRIP);
        for (int top = 0; top < WINDOW_HEIGHT; top += STRIP) {
            for (int y = top; y < top + STRIP; ++y) {
                const int line = y / 18, in_line = y % 18;
                if (in_line == 0)
                    for (auto& glyph : row_glyphs)
                        glyph = next();
                for (int x = 0; x < WIDTH; ++x) {
                    const int block = (x / 160 + line / 6) % 5;
                    std::uint32_t background =
                        block == 0 ? 0x30507a : 0xf2f2ee - std::uint32_t(line % 4) * 0x080808;
                    std::uint32_t glyph = row_glyphs[size_t(x / 8)];
                    bool ink = in_line >= 4 && in_line < 14 && (glyph & 0xf) > 4 &&
                               ((glyph >> (4 + (in_line - 4) % 8 + (x % 8) / 2)) & 1);
                    std::uint32_t pixel = ink ? (block == 0 ? 0xe0e8f0 : 0x202428) : background;
                    pixel ^= next() & 0x070707;
                    pixels[size_t(y - top) * WIDTH + size_t(x)] = pixel;
                }
            }
            xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_pixmap, m_gc, WIDTH, STRIP, 0,
                          std::int16_t(top), 0, first_screen(m_connection)->root_depth,
                          std::uint32_t(pixels.size() * 4),
                          reinterpret_cast<const std::uint8_t*>(pixels.data()));
        }
        sync();
    }

    void run() {
        using namespace std::chrono_literals;
        auto next = std::chrono::steady_clock::now();
        int offset = 0;
        while (!m_stop) {
            xcb_copy_area(m_connection, m_pixmap, m_window, m_gc, std::int16_t(offset), 0, 0, 0, WINDOW_WIDTH,
                          WINDOW_HEIGHT);
            sync();
            offset = (offset + 3) % WINDOW_WIDTH;
            next += 16ms;
            std::this_thread::sleep_until(next);
            next = std::max(next, std::chrono::steady_clock::now() - 16ms); // no catching up after a stall
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    xcb_pixmap_t m_pixmap = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// The engine's helper processes below `root`, by their programs.
struct EngineProcesses {
    std::vector<pid_t> web;
    std::vector<pid_t> network;
};

inline EngineProcesses engine_processes(pid_t root) {
    EngineProcesses found;
    for (pid_t pid : bench::process_tree(root)) {
        // A process that ended and waits to be reaped has no command line.
        std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find("WebKitWebProcess") != std::string::npos)
            found.web.push_back(pid);
        if (command.find("WebKitNetworkProcess") != std::string::npos)
            found.network.push_back(pid);
    }
    return found;
}

// The least-squares slope of (seconds, value) samples, per second: a trend that one sample taken
// during a collection or a burst of the machine's load moves little.
inline double slope_per_second(const std::vector<std::pair<double, double>>& samples) {
    if (samples.size() < 2)
        return 0;
    double mean_t = 0, mean_v = 0;
    for (auto [t, v] : samples) {
        mean_t += t;
        mean_v += v;
    }
    mean_t /= double(samples.size());
    mean_v /= double(samples.size());
    double covariance = 0, variance = 0;
    for (auto [t, v] : samples) {
        covariance += (t - mean_t) * (v - mean_v);
        variance += (t - mean_t) * (t - mean_t);
    }
    return variance > 0 ? covariance / variance : 0;
}

// RssAnon (kB) and CPU time (ms) of the UI process, the web process that shows the page and the
// network process, at one moment (seconds on the steady clock).
struct Sample {
    double at = 0;
    std::array<double, 3> rss_kb{}, cpu_ms{};
};
enum Process { UI, WEB, NETWORK };
inline constexpr std::array<const char*, 3> PROCESS_NAMES = {"UI", "web", "network"};

inline std::optional<Sample> take_sample(const std::array<pid_t, 3>& pids) {
    Sample sample;
    sample.at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (size_t i = 0; i < pids.size(); ++i) {
        auto rss = status_kb(pids[i], "RssAnon");
        if (!rss)
            return std::nullopt;
        sample.rss_kb[i] = double(*rss);
        sample.cpu_ms[i] = bench::cpu_ms(pids[i]);
    }
    return sample;
}

// The trend of `value` over the samples, in kB per second.
template <typename Value> double trend_kb_per_second(const std::vector<Sample>& samples, Value value) {
    std::vector<std::pair<double, double>> points;
    for (const auto& sample : samples)
        points.emplace_back(sample.at, value(sample));
    return slope_per_second(points);
}

// The frames the page's track presented by the newest "frames" report, and when (page ms).
struct Presented {
    double frames = 0, at_ms = 0;
};

inline std::optional<Presented> latest_presented(const FakeServer& server) {
    std::optional<Presented> latest;
    for (const auto& r : server.requests()) {
        if (r.path != "/report")
            continue;
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("event", "") == "frames")
            latest = Presented{body.value("presented", 0.0), body.value("t", 0.0)};
    }
    return latest;
}

// Clicks the page, picks the changing window on the picker's Applications tab, and waits for the
// page's stream. Gives what went wrong, or nothing.
inline std::optional<std::string> share_changing_window(const std::string& main, const FakeServer& server,
                                                        const ProgramHome& home) {
    using namespace std::chrono_literals;
    auto listings = [&] {
        return occurrences(read_file(home.cache_dir() / "tarnwick.log"), "capture sources in");
    };
    x11::click(main, 500, 350);
    auto picker = x11::wait_for_window("Screen Share", 20s);
    if (!picker)
        return "no picker window";
    // The list, then the list with thumbnails.
    if (!eventually([&] { return listings() >= 2; }, 20s))
        return "the picker listed no sources";
    const auto id = static_cast<uint32_t>(std::stoul(*picker));
    // The Applications tab, once it shows as selected (its list is drawn in the same frame).
    constexpr int TAB_X = 79;
    constexpr std::array<int, 3> SELECTED = {0x40, 0x42, 0x49};
    bool selected = eventually(
        [&] {
            x11::click(*picker, TAB_X, 28);
            auto pixel = capture::x11::capture_window_area(id, TAB_X, 15, 1, 1);
            if (!pixel || pixel->rgba.size() < 3)
                return false;
            for (size_t i = 0; i < 3; ++i)
                if (std::abs(int(pixel->rgba[i]) - SELECTED[i]) > 2)
                    return false;
            return true;
        },
        20s);
    if (!selected)
        return "the picker never showed its Applications tab";
    x11::click(*picker, 128, 126);
    auto shared = server.wait_for_report("shared", 20s);
    if (!shared)
        return server.wait_for_report("refused", 1s) ? "the page's request was refused" : "no stream";
    if ((*shared)["label"] != WINDOW_TITLE)
        return "shared " + (*shared)["label"].dump() + ", not the changing window";
    return std::nullopt;
}

} // namespace tarnwick::testing::soak
