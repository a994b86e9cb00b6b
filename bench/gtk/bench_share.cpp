// Screen sharing through the program's own picker, in the whole program under Xvfb and openbox,
// against the fake web-app server. Each round starts the program, clicks the page (a real user
// gesture) so that it calls getDisplayMedia({video: {height: 720, frameRate: 30}}), and measures:
//   - the time from that call to the picker window mapped (an X MapNotify) and to the first
//     thumbnail drawn in it (the picker's pixels polled every 2 ms);
//   - glass-to-page latency: a painter stamps a counter into the X screen's bottom-right corner
//     every 10 ms; the page draws its track's frames into a canvas on requestVideoFrameCallback
//     (requestAnimationFrame without it) and reads the counter back. Both sides stamp
//     CLOCK_REALTIME (Date.now in the page), so each painted counter's latency is the time until
//     the page first shows it or a newer one;
//   - the distinct frames the page's track delivers over the measured stretch;
//   - the CPU time of the program's whole process tree (web process included) per frame.
// With --system it alternates these rounds with rounds of TARNWICK_SYSTEM_PICKER=1, where the
// web view's own capture answers, and reports what that does.
//
//   scripts/with-desktop build/bench/gtk/bench_share [--rounds=N] [--seconds=S] [--system] [--threads]
//                                                   [--warm-devices] [--no-readback]
// --no-readback: the page only plays the track (no latency then; frames are the presented ones),
// to see what the page's own read-back costs.
// --threads adds the CPU of each thread of the tree; --compare=PROGRAM (repeatable) alternates
// the rounds with other builds of the program (say, before a change); --program=PROGRAM measures
// another build than the one next to the bench.
#include "bench/gtk/process_tree.h"
#include "bench/gtk/rounds.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <xcb/xcb.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::bench::format_spread;
using tarnwick::bench::option_value;

namespace {

constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
constexpr const char* PICKER_TITLE = "Screen Share";
constexpr const char* WINDOW_TITLE = "Bench Window";

// The counter strip in screen pixels: BITS blocks of SIDE pixels, white for a one, at the
// bottom right, outside the main window, the picker and the bench's window.
constexpr int SCREEN_WIDTH = 1920;
constexpr int BITS = 10;
constexpr int SIDE = 48;
constexpr int STRIP_X = 1920 - 24 - BITS * SIDE;
constexpr int STRIP_Y = 1080 - 24 - SIDE;
constexpr auto PAINT_INTERVAL = 10ms;

double realtime_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A click asks to share with the next of OPTIONS (the last one repeats; null: no argument); once a stream
// runs, the next click stops it. The page is blue, so that only the green window's thumbnail is green.
constexpr const char* PAGE_TEMPLATE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0;background:#3050c0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%;background:#3050c0;border:0">share</button>
<video id="v" muted playsinline style="display:none;position:fixed;left:0;top:0;width:320px;height:180px"></video>
<script>
const OPTIONS = __OPTIONS__;
const READBACK = __READBACK__;
const BITS = __BITS__, SIDE = __SIDE__, STRIP_X = __STRIP_X__, STRIP_Y = __STRIP_Y__, SCREEN = __SCREEN__;
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
let calls = 0;
let stopShare = null;
document.getElementById("go").onclick = () => {
  if (stopShare) { stopShare(); stopShare = null; report("stopped"); return; }
  const n = ++calls;
  const options = OPTIONS[Math.min(n, OPTIONS.length) - 1];
  const t = Date.now();
  let asked;
  try {
    asked = options === null ? navigator.mediaDevices.getDisplayMedia() : navigator.mediaDevices.getDisplayMedia(options);
  } catch (e) {
    asked = Promise.reject(e);
  }
  report("asked", {n: n, t: t, options: options});
  asked.then((stream) => {
    const track = stream.getVideoTracks()[0];
    report("shared", {n: n, t: Date.now(), label: track.label, settings: track.getSettings()});
    watch(stream);
  }, (e) => report("refused", {n: n, t: Date.now(), name: e.name, message: e.message}));
};
function watch(stream) {
  const track = stream.getVideoTracks()[0];
  track.addEventListener("ended", () => report("ended"));
  stopShare = () => track.stop();
  const video = document.getElementById("v");
  video.style.display = "block";
  video.srcObject = stream;
  video.play();
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", {willReadFrequently: true});
  const mode = typeof video.requestVideoFrameCallback === "function" ? "requestVideoFrameCallback" : "requestAnimationFrame";
  let last = -1, seen = [], presented = 0, callbacks = 0;
  const read = (now, meta) => {
    callbacks += 1;
    const w = video.videoWidth;
    if (w && !READBACK) {
      if (meta && meta.presentedFrames) presented = meta.presentedFrames;
    } else if (w) {
      const s = w / SCREEN;
      const sx = Math.floor(STRIP_X * s), sy = Math.floor(STRIP_Y * s);
      const sw = Math.ceil(BITS * SIDE * s), sh = Math.ceil(SIDE * s);
      if (canvas.width !== sw) canvas.width = sw;
      if (canvas.height !== sh) canvas.height = sh;
      context.drawImage(video, sx, sy, sw, sh, 0, 0, sw, sh);
      const d = context.getImageData(0, 0, sw, sh).data;
      const y = Math.floor(SIDE * s / 2);
      let value = 0;
      for (let i = 0; i < BITS; i++) {
        const o = (y * sw + Math.floor((i + 0.5) * SIDE * s)) * 4;
        if (d[o] + d[o + 1] + d[o + 2] > 382) value |= 1 << i;
      }
      if (value !== last) { last = value; seen.push([value, Date.now()]); }
      if (meta && meta.presentedFrames) presented = meta.presentedFrames;
    }
    schedule();
  };
  const schedule = mode === "requestVideoFrameCallback" ? () => video.requestVideoFrameCallback(read) : () => requestAnimationFrame(read);
  schedule();
  setInterval(() => {
    const batch = seen;
    seen = [];
    report("frames", {list: batch, presented: presented, callbacks: callbacks, mode: mode,
                      width: video.videoWidth, height: video.videoHeight, t: Date.now()});
  }, 500);
}
// When the shade goes up: the moment the request goes to the shell.
new MutationObserver(() => {
  if (document.getElementById("tarnwick-share-dim") && !window.shadeSeen) {
    window.shadeSeen = true;
    report("shade", {t: Date.now()});
  }
}).observe(document.body, {childList: true});
// How long the engine takes to list the cameras, cold and then warm (with --warm-devices: as a web
// app that lists them at load, before anyone shares).
if (__WARM__) {
  const began = Date.now();
  navigator.mediaDevices.enumerateDevices().then(() => {
    const cold = Date.now() - began;
    const again = Date.now();
    return navigator.mediaDevices.enumerateDevices().then(() => report("devices", {cold: cold, warm: Date.now() - again}));
  });
}
report("ready", {capture: typeof navigator.mediaDevices.getDisplayMedia.__tarnwickDesktop});
</script></body></html>)";

bool warm_devices = false;
bool readback = true; // --no-readback: the page only plays the track, and counts presented frames

std::string bench_page(const json& options) {
    std::string page = PAGE_TEMPLATE;
    auto put = [&](const std::string& name, const std::string& value) {
        page.replace(page.find(name), name.size(), value);
    };
    put("__OPTIONS__", options.dump());
    put("__WARM__", warm_devices ? "true" : "false");
    put("__READBACK__", readback ? "true" : "false");
    put("__BITS__", std::to_string(BITS));
    put("__SIDE__", std::to_string(SIDE));
    put("__STRIP_X__", std::to_string(STRIP_X));
    put("__STRIP_Y__", std::to_string(STRIP_Y));
    put("__SCREEN__", std::to_string(SCREEN_WIDTH));
    return page;
}

xcb_screen_t* first_screen(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

void sync(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

std::string window_title(xcb_connection_t* connection, xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    if (!reply)
        return {};
    std::string title(static_cast<const char*>(xcb_get_property_value(reply)),
                      size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return title;
}

// Waits for a window titled `title` to be mapped and stamps that moment. Every window made below
// the root is watched from its creation; a window manager maps it only after reparenting it.
class MapWatcher {
  public:
    MapWatcher() : m_connection(xcb_connect(nullptr, nullptr)) {
        std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, first_screen(m_connection)->root, XCB_CW_EVENT_MASK,
                                     &mask);
        xcb_flush(m_connection);
        m_thread = std::thread([this] { run(); });
    }
    ~MapWatcher() {
        m_stop = true;
        // Any event wakes the loop: a property change on the root.
        auto* other = xcb_connect(nullptr, nullptr);
        std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_window_t poke = xcb_generate_id(other);
        xcb_create_window(other, XCB_COPY_FROM_PARENT, poke, first_screen(other)->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_destroy_window(other, poke);
        xcb_flush(other);
        m_thread.join();
        xcb_disconnect(other);
        xcb_disconnect(m_connection);
    }

    // The window and its map time, from the events since `since` (realtime ms).
    std::optional<std::pair<xcb_window_t, double>> wait_for(const std::string& title, double since,
                                                            std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(m_mutex);
                for (auto& [window, name, at] : m_maps)
                    if (name == title && at >= since)
                        return std::pair{window, at};
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // "title at time" of every window mapped since `since`, times relative to it.
    std::string maps_since(double since) {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (auto& [window, name, at] : m_maps)
            if (at >= since)
                text += fmt::format(" '{}' {:.1f}", name, at - since);
        return text;
    }

  private:
    void run() {
        while (!m_stop) {
            xcb_generic_event_t* event = xcb_wait_for_event(m_connection);
            if (!event)
                return;
            double at = realtime_ms();
            switch (event->response_type & 0x7f) {
            case XCB_CREATE_NOTIFY: {
                auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(m_connection, created->window, XCB_CW_EVENT_MASK, &mask);
                xcb_flush(m_connection);
                break;
            }
            case XCB_MAP_NOTIFY: {
                auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (mapped->event != mapped->window)
                    break; // the root's copy of a frame's map
                std::string title = window_title(m_connection, mapped->window);
                std::lock_guard lock(m_mutex);
                m_maps.push_back({mapped->window, std::move(title), at});
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
    }

    struct Mapped {
        xcb_window_t window;
        std::string title;
        double at;
    };
    xcb_connection_t* m_connection;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::vector<Mapped> m_maps;
    std::thread m_thread;
};

// When a pixel of the area of `window` first turns the green of the bench window's thumbnail,
// polled every 2 ms.
std::optional<double> wait_for_green(xcb_window_t window, int x, int y, int width, int height,
                                     std::chrono::milliseconds timeout) {
    auto* connection = xcb_connect(nullptr, nullptr);
    std::optional<double> found;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        auto* image = xcb_get_image_reply(connection,
                                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                                        std::int16_t(x), std::int16_t(y),
                                                        std::uint16_t(width), std::uint16_t(height), ~0u),
                                          nullptr);
        double at = realtime_ms();
        if (image) {
            const std::uint8_t* bgrx = xcb_get_image_data(image);
            int length = xcb_get_image_data_length(image);
            for (int i = 0; i + 3 < length; i += 4)
                if (bgrx[i + 1] > 120 && bgrx[i] < 60 && bgrx[i + 2] < 60) {
                    found = at;
                    break;
                }
            std::free(image);
        }
        if (!found)
            std::this_thread::sleep_for(2ms);
    }
    xcb_disconnect(connection);
    return found;
}

// A plain green top-level window, so that the picker's Applications tab has a thumbnail to show.
class GreenWindow {
  public:
    GreenWindow() : m_connection(xcb_connect(nullptr, nullptr)) {
        auto* screen = first_screen(m_connection);
        m_window = xcb_generate_id(m_connection);
        std::uint32_t values[] = {0x00c000};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 1300, 100, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                            8, std::uint32_t(std::strlen(WINDOW_TITLE)), WINDOW_TITLE);
        // Where it asked to be, beside the main window, so that nothing covers it in the thumbnail.
        std::uint32_t hints[18] = {1 | 2 | 4 | 8, 1300, 100, 400, 300};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(m_connection, m_window);
        sync(m_connection);
    }
    ~GreenWindow() {
        xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
    }

  private:
    xcb_connection_t* m_connection;
    xcb_window_t m_window = 0;
};

// Stamps a counter into the screen every 10 ms, in one request each time (drawn in a pixmap,
// then copied), so that a grab sees one counter whole; keeps each counter's paint time.
class Painter {
  public:
    Painter() : m_connection(xcb_connect(nullptr, nullptr)) {
        auto* screen = first_screen(m_connection);
        m_root = screen->root;
        m_pixmap = xcb_generate_id(m_connection);
        xcb_create_pixmap(m_connection, screen->root_depth, m_pixmap, m_root, BITS * SIDE, SIDE);
        m_black = xcb_generate_id(m_connection);
        m_white = xcb_generate_id(m_connection);
        std::uint32_t black[] = {screen->black_pixel, 0};
        std::uint32_t white[] = {screen->white_pixel, 0};
        xcb_create_gc(m_connection, m_black, m_pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, black);
        xcb_create_gc(m_connection, m_white, m_pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, white);
        m_thread = std::thread([this] { run(); });
    }
    ~Painter() {
        m_stop = true;
        m_thread.join();
        xcb_disconnect(m_connection);
    }
    std::vector<double> paints() {
        std::lock_guard lock(m_mutex);
        return m_paints;
    }

  private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            std::uint32_t counter = std::uint32_t(m_paints.size());
            xcb_rectangle_t all{0, 0, BITS * SIDE, SIDE};
            xcb_poly_fill_rectangle(m_connection, m_pixmap, m_black, 1, &all);
            std::vector<xcb_rectangle_t> ones;
            for (int bit = 0; bit < BITS; ++bit)
                if (counter & (1u << bit))
                    ones.push_back({std::int16_t(bit * SIDE), 0, SIDE, SIDE});
            if (!ones.empty())
                xcb_poly_fill_rectangle(m_connection, m_pixmap, m_white, std::uint32_t(ones.size()),
                                        ones.data());
            xcb_copy_area(m_connection, m_pixmap, m_root, m_black, 0, 0, STRIP_X, STRIP_Y, BITS * SIDE, SIDE);
            sync(m_connection);
            double at = realtime_ms();
            {
                std::lock_guard lock(m_mutex);
                m_paints.push_back(at);
            }
            next += PAINT_INTERVAL;
            std::this_thread::sleep_until(next);
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
    xcb_pixmap_t m_pixmap = 0;
    xcb_gcontext_t m_black = 0, m_white = 0;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::vector<double> m_paints; // realtime ms, by counter
    std::thread m_thread;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

struct Round {
    double to_shade = 0, to_map = 0, to_thumbnail = 0;
    double devices_cold = 0; // the page's own enumerateDevices at load, with --warm-devices
    double latency_median = 0, latency_p95 = 0;
    double fps = 0, presented_fps = 0;
    double cpu_ms_per_frame = 0, cpu_percent = 0;
    std::string mode;
    std::map<std::string, double> threads; // CPU ms over the stretch, by "process/thread"
};

struct Options {
    int rounds = 5;
    int seconds = 30;
    int warmup_seconds = 3;
    bool system = false;
    bool threads = false;
    bool verbose = false;
    std::string program = TARNWICK_TEST_PROGRAM;
    std::vector<std::string> compare; // other builds of the program, measured in alternating rounds
};

FakeServer& server() {
    static FakeServer instance;
    return instance;
}

// Reports of `event` since `since` (a steady time), in arrival order.
std::vector<json> reports(const std::string& event, std::chrono::steady_clock::time_point since) {
    std::vector<json> found;
    for (const auto& r : server().requests()) {
        if (r.path != "/report" || r.at < since)
            continue;
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("event", "") == event)
            found.push_back(std::move(body));
    }
    return found;
}

std::optional<json> wait_report(const std::string& event, std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds timeout) {
    auto found = server().wait_for(
        [&](const RecordedRequest& r) {
            if (r.path != "/report" || r.at < since)
                return false;
            auto body = json::parse(r.body, nullptr, false);
            return body.is_object() && body.value("event", "") == event;
        },
        timeout);
    if (!found)
        return std::nullopt;
    return json::parse(found->body);
}

// CPU time of each thread of the tree, by "process/thread" name.
std::map<std::string, double> thread_cpu_ms(pid_t root) {
    std::map<std::string, double> by_name;
    for (pid_t pid : tarnwick::bench::process_tree(root)) {
        std::string process = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (!process.empty() && process.back() == '\n')
            process.pop_back();
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::string name = read_file(task.path() / "comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            std::string stat = read_file(task.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            double ticks = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i)
                if (i == 14 || i == 15)
                    ticks += std::stod(field);
            by_name[process + "/" + name] += ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
        }
    }
    return by_name;
}

double tree_cpu_ms(pid_t root) {
    double total = 0;
    for (pid_t pid : tarnwick::bench::process_tree(root))
        total += tarnwick::bench::cpu_ms(pid);
    return total;
}

// Streams for the measured stretch once the page shows frames; fills the stream figures of `round`.
bool measure_stream(Program& program, const Options& options, Painter& painter,
                    std::chrono::steady_clock::time_point since, Round& round) {
    if (!wait_report("frames", since, 10s))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));
    double begin = realtime_ms();
    double cpu_before = tree_cpu_ms(program.pid());
    auto threads_before = thread_cpu_ms(program.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    double cpu_after = tree_cpu_ms(program.pid());
    for (auto& [name, ms] : thread_cpu_ms(program.pid()))
        round.threads[name] = ms - threads_before[name];
    double end = realtime_ms();
    std::this_thread::sleep_for(1500ms); // the page's last batch
    auto paints = painter.paints();

    // What the page showed: counters unwrapped to paint numbers, in time order.
    std::vector<std::pair<size_t, double>> shown;
    int last_presented = -1, first_presented = -1;
    double first_at = 0, last_at = 0;
    for (const auto& batch : reports("frames", since)) {
        round.mode = batch.value("mode", "");
        double t = batch.value("t", 0.0);
        int presented = batch.value("presented", 0);
        if (t >= begin && first_presented < 0) {
            first_presented = presented;
            first_at = t;
        }
        if (t <= end) {
            last_presented = presented;
            last_at = t;
        }
        for (const auto& item : batch["list"]) {
            auto value = item[0].get<std::uint32_t>();
            double at = item[1].get<double>();
            // The newest paint of that counter before the page saw it.
            for (size_t n = paints.size(); n-- > 0;)
                if ((n & ((1u << BITS) - 1)) == value && paints[n] <= at) {
                    shown.emplace_back(n, at);
                    break;
                }
        }
    }
    std::vector<double> latencies;
    size_t next = 0;
    for (size_t n = 0; n < paints.size(); ++n) {
        if (paints[n] < begin || paints[n] > end)
            continue;
        while (next < shown.size() && shown[next].first < n)
            ++next;
        if (next == shown.size())
            break;
        latencies.push_back(shown[next].second - paints[n]);
    }
    size_t frames = 0;
    for (auto& [n, at] : shown)
        frames += at >= begin && at <= end;
    double seconds = (end - begin) / 1000;
    round.latency_median = percentile(latencies, 0.5);
    round.latency_p95 = percentile(latencies, 0.95);
    round.fps = double(frames) / seconds;
    if (first_presented >= 0 && last_at > first_at)
        round.presented_fps = (last_presented - first_presented) / ((last_at - first_at) / 1000);
    round.cpu_ms_per_frame = frames ? (cpu_after - cpu_before) / double(frames) : 0;
    round.cpu_percent = (cpu_after - cpu_before) / (end - begin) * 100;
    if (!readback) {
        round.fps = round.presented_fps;
        round.cpu_ms_per_frame = round.fps > 0 ? (cpu_after - cpu_before) / (round.fps * seconds) : 0;
        return round.fps > 0;
    }
    return !latencies.empty();
}

std::string log_of(const ProgramHome& home) {
    return read_file(home.cache_dir() / "tarnwick.log");
}

// One round through the program's own picker.
bool own_round(const Options& options, const std::string& executable, Round& round) {
    ProgramHome home(server().origin());
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    server().set_file("/app", bench_page(json::array({{{"video", {{"height", 720}, {"frameRate", 30}}}}})),
                      "text/html; charset=utf-8");
    MapWatcher maps;
    auto since = std::chrono::steady_clock::now();
    Program program(home, {}, {}, executable);
    auto main = x11::wait_for_window(PAGE_TITLE, 30s);
    if (!main || !wait_report("ready", since, 30s)) {
        fmt::print(stderr, "the page didn't load:\n{}\n", program.log());
        return false;
    }
    if (warm_devices) {
        auto devices = wait_report("devices", since, 10s);
        if (devices)
            round.devices_cold = (*devices)["cold"].get<double>();
    }
    std::this_thread::sleep_for(500ms); // the first paint, so the click lands in the page
    x11::click(*main, 500, 350);
    auto asked = wait_report("asked", since, 10s);
    if (!asked) {
        fmt::print(stderr, "the page didn't ask\n");
        return false;
    }
    double called = (*asked)["t"].get<double>();
    const size_t processes = tarnwick::bench::process_tree(program.pid()).size();
    auto picker = maps.wait_for(PICKER_TITLE, called - 1000, 10s);
    if (!picker) {
        fmt::print(stderr, "no picker:\n{}\n", log_of(home));
        return false;
    }
    round.to_map = picker->second - called;
    // The first tile's box on the Applications tab, which lists the bench's green window.
    auto thumbnail = wait_for_green(picker->first, 20, 70, 220, 130, 10s);
    if (!thumbnail) {
        fmt::print(stderr, "no thumbnail in the picker:\n{}\n", log_of(home));
        return false;
    }
    round.to_thumbnail = *thumbnail - called;
    if (auto shade = wait_report("shade", since, 1s))
        round.to_shade = (*shade)["t"].get<double>() - called;
    if (options.verbose)
        fmt::print(stderr, "after the call: maps{}; {} processes in the tree, {} before\n",
                   maps.maps_since(called), tarnwick::bench::process_tree(program.pid()).size(), processes);

    std::string picker_id = std::to_string(picker->first);
    x11::click(picker_id, 215, 28); // "Entire Screen"
    std::this_thread::sleep_for(300ms);
    Painter painter;
    auto shared_since = std::chrono::steady_clock::now();
    x11::click(picker_id, 128, 126); // its first tile
    auto shared = wait_report("shared", since, 10s);
    if (!shared) {
        fmt::print(stderr, "no stream:\n{}\n", log_of(home));
        return false;
    }
    bool ok = measure_stream(program, options, painter, shared_since, round);
    if (!ok) {
        auto batches = reports("frames", shared_since);
        fmt::print(stderr, "the page showed no frames ({}):\n{}\n",
                   batches.empty() ? "no reports" : batches.back().dump(), log_of(home));
    }
    program.kill(SIGKILL);
    program.wait_exit(5s);
    return ok;
}

// One round with the web view's own capture: what getDisplayMedia does, first with the same
// constraints, then with {video: true}, then with no options, each from a real click.
bool system_round(const Options& options, Round& round, std::vector<std::string>& outcomes) {
    ProgramHome home(server().origin());
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    server().set_file("/app",
                      bench_page(json::array(
                          {{{"video", {{"height", 720}, {"frameRate", 30}}}}, {{"video", true}}, nullptr})),
                      "text/html; charset=utf-8");
    MapWatcher maps;
    auto since = std::chrono::steady_clock::now();
    Program program(home, {}, {{"TARNWICK_SYSTEM_PICKER", "1"}});
    auto main = x11::wait_for_window(PAGE_TITLE, 30s);
    if (!main || !wait_report("ready", since, 30s))
        return false;
    std::this_thread::sleep_for(500ms);
    bool streamed = false;
    for (int n = 1; n <= 3 && !streamed; ++n) {
        auto click_since = std::chrono::steady_clock::now();
        x11::click(*main, 500, 350);
        auto asked = wait_report("asked", click_since, 10s);
        auto refused = wait_report("refused", click_since, 10s);
        auto shared = refused ? std::nullopt : wait_report("shared", click_since, 5s);
        std::string options_text = asked ? (*asked)["options"].dump() : "?";
        if (refused) {
            outcomes.push_back(
                fmt::format("{} -> {} \"{}\" after {:.0f} ms", options_text, refused->value("name", ""),
                            refused->value("message", ""),
                            refused->value("t", 0.0) - (asked ? (*asked)["t"].get<double>() : 0)));
        } else if (shared) {
            outcomes.push_back(fmt::format("{} -> a stream {}", options_text, (*shared)["settings"].dump()));
            streamed = true;
        } else {
            outcomes.push_back(fmt::format("{} -> no answer in 15 s", options_text));
        }
    }
    bool measured = false;
    if (streamed) {
        Painter painter;
        measured = measure_stream(program, options, painter, since, round);
    }
    program.kill(SIGKILL);
    program.wait_exit(5s);
    return measured;
}

void print_row(const char* name, const std::vector<double>& values, const char* unit, int digits = 1) {
    fmt::print("  {:<44} {:>26} {}\n", name, format_spread(values, digits), unit);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        options.rounds = option_value(arg, "--rounds=", options.rounds);
        options.seconds = option_value(arg, "--seconds=", options.seconds);
        options.warmup_seconds = option_value(arg, "--warmup=", options.warmup_seconds);
        if (arg == "--system")
            options.system = true;
        if (arg == "--no-readback")
            readback = false;
        if (arg == "--warm-devices")
            warm_devices = true;
        if (arg == "--verbose")
            options.verbose = true;
        if (arg == "--threads")
            options.threads = true;
        if (arg.starts_with("--program="))
            options.program = arg.substr(std::strlen("--program="));
        if (arg.starts_with("--compare="))
            options.compare.emplace_back(arg.substr(std::strlen("--compare=")));
    }
    GreenWindow window;
    std::vector<Round> own, system;
    std::vector<std::vector<Round>> others(options.compare.size());
    std::vector<std::string> outcomes;
    const size_t turns = 1 + (options.system ? 1 : options.compare.size());
    for (int n = 0; n < options.rounds; ++n) {
        // Each round starts with the next one, so that a load spike or a warm cache favours none.
        for (size_t turn = 0; turn < turns; ++turn) {
            size_t who = (turn + size_t(n)) % turns; // 0: the built program
            Round round;
            if (who > 0 && options.system) {
                if (system_round(options, round, outcomes))
                    system.push_back(round);
            } else if (who > 0) {
                if (own_round(options, options.compare[who - 1], round))
                    others[who - 1].push_back(round);
                else
                    fmt::print(stderr, "round {} of {} failed\n", n + 1, options.compare[who - 1]);
            } else if (own_round(options, options.program, round)) {
                own.push_back(round);
            } else {
                fmt::print(stderr, "round {} failed\n", n + 1);
            }
        }
    }

    auto column = [](const std::vector<Round>& rounds, auto member) {
        std::vector<double> values;
        for (const auto& r : rounds)
            values.push_back(r.*member);
        return values;
    };
    auto table = [&](const char* title, const std::vector<Round>& rounds, bool picker) {
        if (rounds.empty())
            return;
        fmt::print("\n{}: {} rounds of {} s, frames read back on {}; median [lowest-highest] over rounds\n",
                   title, rounds.size(), options.seconds, rounds.front().mode);
        if (picker) {
            if (warm_devices)
                print_row("page's enumerateDevices at load (cold)", column(rounds, &Round::devices_cold),
                          "ms");
            print_row("getDisplayMedia -> shade up (request posted)", column(rounds, &Round::to_shade), "ms");
            print_row("getDisplayMedia -> picker mapped", column(rounds, &Round::to_map), "ms");
            print_row("getDisplayMedia -> first thumbnail drawn", column(rounds, &Round::to_thumbnail), "ms");
        }
        print_row("glass-to-page latency, median of the round", column(rounds, &Round::latency_median), "ms");
        print_row("glass-to-page latency, p95 of the round", column(rounds, &Round::latency_p95), "ms");
        print_row("distinct frames shown per second", column(rounds, &Round::fps), "fps", 2);
        print_row("presented frames per second (callback)", column(rounds, &Round::presented_fps), "fps", 2);
        print_row("CPU of the process tree per frame", column(rounds, &Round::cpu_ms_per_frame), "ms");
        print_row("CPU of the process tree", column(rounds, &Round::cpu_percent), "% of a core");
        if (!options.threads)
            return;
        std::map<std::string, std::vector<double>> threads;
        for (const auto& r : rounds)
            for (auto& [name, ms] : r.threads)
                threads[name].push_back(ms / options.seconds / 10); // % of a core
        fmt::print("  threads over 0.5% of a core:\n");
        for (auto& [name, values] : threads)
            if (tarnwick::bench::spread(values).median >= 0.5)
                fmt::print("    {:<42} {:>26} % of a core\n", name, format_spread(values));
    };
    fmt::print("screen 1920x1080 into 1280x720 at 30 fps; counter repainted every {} ms\n",
               PAINT_INTERVAL.count());
    table(("own picker and loopback stream, " + options.program).c_str(), own, true);
    for (size_t i = 0; i < options.compare.size(); ++i)
        table(("the same with " + options.compare[i]).c_str(), others[i], true);
    if (options.system) {
        fmt::print(
            "\nthe web view's own capture (TARNWICK_SYSTEM_PICKER=1), each request from a real click:\n");
        for (const auto& outcome : outcomes)
            fmt::print("  {}\n", outcome);
        table("the web view's own capture", system, false);
    }
    return own.size() == size_t(options.rounds) ? 0 : 1;
}
