// The whole stream on a real X display: capture_loop and encode_loop of the first screen, with a
// reader standing in for the connection, for a number of frames; prints the process's CPU per
// frame sent and the rate reached. `paint` keeps the screen changing every frame meanwhile, from
// a process of its own. Also prints, per thread, the minor page faults and context switches per
// frame sent after the first second (steady state: the start's first touches left out).
//
// With --window the painter's window is streamed as a window (its own picture) instead of the screen.
//
//   bench_stream [--frames N] [--fps F] [--max WxH] [--quality Q] [--window]
//   bench_stream paint [--fps F] [--seconds S]
#include "capture/pipeline.h"
#include "capture/x11/display.h"
#include "core/thread.h"
#include "screen_content.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

struct Options {
    bool paint = false;
    bool window = false;
    int frames = 600;
    std::uint32_t fps = 60;
    std::uint32_t max_width = 1280;
    std::uint32_t max_height = 720;
    int quality = 85;
    double seconds = 3600;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "paint") {
            options.paint = true;
            continue;
        }
        if (arg == "--window") {
            options.window = true;
            continue;
        }
        if (!value)
            return false;
        ++i;
        if (arg == "--frames")
            options.frames = std::atoi(value);
        else if (arg == "--fps")
            options.fps = static_cast<std::uint32_t>(std::atoi(value));
        else if (arg == "--quality")
            options.quality = std::atoi(value);
        else if (arg == "--seconds")
            options.seconds = std::atof(value);
        else if (arg == "--max") {
            if (std::sscanf(value, "%ux%u", &options.max_width, &options.max_height) != 2)
                return false;
        } else
            return false;
    }
    return options.frames > 0 && options.fps > 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ThreadCounts {
    std::string name;
    long long faults = 0;
    long long switches = 0; // voluntary and not
    double cpu = 0;         // seconds
};

// Every thread of this process by id, from /proc/self/task.
std::map<int, ThreadCounts> thread_counts() {
    std::map<int, ThreadCounts> counts;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return counts;
    static const double tick = double(sysconf(_SC_CLK_TCK));
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream stat_file(dir + "/stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ThreadCounts& c = counts[tid];
        c.name = stat.substr(open + 1, close - open - 1);
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
        // cmajflt, utime, stime.
        std::istringstream fields(stat.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 7; ++i)
            fields >> skip;
        long long utime = 0, stime = 0;
        fields >> c.faults >> skip >> skip >> skip >> utime >> stime;
        c.cpu = double(utime + stime) / tick;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                c.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    closedir(tasks);
    return counts;
}

void print_steady_counts(const std::map<int, ThreadCounts>& before, const std::map<int, ThreadCounts>& after,
                         int frames, double seconds) {
    if (frames <= 0)
        return;
    ThreadCounts total{"all"};
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        if (b == before.end())
            continue;
        const ThreadCounts d{a.name, a.faults - b->second.faults, a.switches - b->second.switches,
                             a.cpu - b->second.cpu};
        total.faults += d.faults, total.switches += d.switches, total.cpu += d.cpu;
        std::printf("steady %-16s %6.2f faults, %6.2f switches, %6.2f ms CPU per frame\n", d.name.c_str(),
                    double(d.faults) / frames, double(d.switches) / frames, d.cpu * 1000 / frames);
    }
    std::printf("steady %-16s %6.2f faults, %6.2f switches, %6.2f ms CPU per frame (%d frames, %.1f fps)\n",
                "all", double(total.faults) / frames, double(total.switches) / frames,
                total.cpu * 1000 / frames, frames, frames / seconds);
}

// BGRX bytes of a picture, as a 24-bit TrueColor server takes them.
std::vector<std::uint8_t> to_bgrx(const capture::Picture& picture) {
    std::vector<std::uint8_t> out(picture.rgba.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        out[i] = picture.rgba[i + 2];
        out[i + 1] = picture.rgba[i + 1];
        out[i + 2] = picture.rgba[i];
        out[i + 3] = 0;
    }
    return out;
}

// Puts the w x h area at (x, y) of a BGRX picture `width` wide onto the window at (to_x, to_y).
void put_area(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc,
              const std::vector<std::uint8_t>& bgrx, std::uint32_t width, std::uint32_t x, std::uint32_t y,
              std::uint32_t w, std::uint32_t h, std::uint32_t to_x, std::uint32_t to_y, std::uint8_t depth) {
    // Strips small enough for any request size limit.
    std::vector<std::uint8_t> strip;
    for (std::uint32_t done = 0; done < h; done += 16) {
        const std::uint32_t rows = std::min<std::uint32_t>(16, h - done);
        strip.resize(std::size_t{w} * rows * 4);
        for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(&strip[std::size_t{r} * w * 4], &bgrx[(std::size_t{y + done + r} * width + x) * 4],
                        std::size_t{w} * 4);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(to_x),
                      static_cast<std::int16_t>(to_y + done), 0, depth,
                      static_cast<std::uint32_t>(strip.size()), strip.data());
    }
}

// A window over the whole screen showing a desktop-like picture; a band of text in the middle
// scrolls every frame, so every grab differs from the one before.
int paint(const Options& options) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "paint: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);

    const std::vector<std::uint8_t> frames[2] = {to_bgrx(bench::make_screen(width, height, 1)),
                                                 to_bgrx(bench::make_screen(width, height, 2))};
    put_area(c, window, gc, frames[0], width, 0, 0, width, height, 0, 0, screen->root_depth);
    xcb_flush(c);

    const std::uint32_t band_y = height / 3, band_h = height / 12, band_w = width / 2;
    const auto interval = std::chrono::microseconds(1'000'000 / options.fps);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
        // Rows of the other screen, taken from further down each frame.
        const std::uint32_t shift = (n * 8) % (height - band_h - band_y);
        put_area(c, window, gc, frames[1], width, width / 20, band_y + shift, band_w, band_h, width / 20,
                 band_y, screen->root_depth);
        xcb_flush(c);
        if (xcb_connection_has_error(c))
            return 1;
        next += interval;
        std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
    return 0;
}

// The painter's window: the topmost child of the root that is mapped and covers the screen.
std::optional<std::uint32_t> painter_window() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<std::uint32_t> found;
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return found;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !found; --i) {
            auto* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                geometry->width == screen->width_in_pixels && geometry->height == screen->height_in_pixels)
                found = children[i];
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return found;
}

int stream(const Options& options) {
    auto monitors = capture::x11::monitor_list();
    if (!monitors || monitors->empty()) {
        std::fprintf(stderr, "stream: no monitor to capture%s%s\n", monitors ? "" : ": ",
                     monitors ? "" : monitors.error().message.c_str());
        return 1;
    }
    capture::SourceRef source{capture::SourceKind::Screen, monitors->front()};
    auto info = capture::x11::monitor_info(source.id);
    if (options.window) {
        auto window = painter_window();
        if (!window) {
            std::fprintf(stderr, "stream: no painter's window to capture (run bench_stream paint)\n");
            return 1;
        }
        source = capture::SourceRef{capture::SourceKind::Window, *window};
    }

    auto [frames, frame_queue] = capture::make_frame_queue();
    std::atomic<bool> stop{false};
    std::atomic<int> grabs{0};
    std::atomic<std::int64_t> grab_us{0};
    const capture::CaptureFn grabs_of_stream = capture::stream_grabs(source);
    const capture::CaptureFn grab = [&] {
        ++grabs;
        const auto begin = capture::MonoClock::now();
        auto result = grabs_of_stream();
        grab_us +=
            std::chrono::duration_cast<std::chrono::microseconds>(capture::MonoClock::now() - begin).count();
        return result;
    };
    const capture::CaptureParams params{options.max_width, options.max_height, options.fps,
                                        static_cast<std::uint8_t>(options.quality)};

    const double cpu_before = cpu_seconds();
    const auto started = capture::MonoClock::now();
    std::thread capture([&, frames = std::move(frames)]() mutable {
        core::set_current_thread_name("capture");
        capture::capture_loop(grab, params, std::move(frames), stop, started);
    });
    // The connection's part: take messages as they come.
    int sent = 0;
    std::size_t bytes = 0;
    std::uint32_t out_w = 0, out_h = 0;
    std::map<int, ThreadCounts> steady_from;
    int steady_sent = 0;
    capture::MonoTime steady_started;
    while (sent < options.frames) {
        auto message = frame_queue.recv_for(8ms);
        if (!message) {
            if (message.error() == capture::RecvError::Closed)
                break;
            continue;
        }
        ++sent;
        if (steady_from.empty() && capture::MonoClock::now() - started >= 1s) {
            steady_from = thread_counts();
            steady_started = capture::MonoClock::now();
            steady_sent = sent;
        }
        bytes += message->bytes.size();
        std::memcpy(&out_w, message->bytes.data() + 1, 4);
        std::memcpy(&out_h, message->bytes.data() + 5, 4);
    }
    const auto wall = std::chrono::duration<double>(capture::MonoClock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    if (!steady_from.empty())
        print_steady_counts(
            steady_from, thread_counts(), sent - steady_sent,
            std::chrono::duration<double>(capture::MonoClock::now() - steady_started).count());
    stop = true;
    frame_queue.reset();
    capture.join();

    std::printf(
        "ours%s: %ux%u -> %ux%u q%d at %u fps: %d frames in %.2f s (%.1f fps, %d grabs, %.1f per second, "
        "%.2f ms each), CPU %.2f ms per frame, %.2f of one core, %.0f KB per frame\n",
        options.window ? " (window)" : "", info ? info->width : 0, info ? info->height : 0, out_w, out_h,
        options.quality, options.fps, sent, wall, sent / wall, grabs.load(), grabs.load() / wall,
        grabs ? double(grab_us.load()) / grabs.load() / 1000 : 0.0, sent ? cpu * 1000 / sent : 0.0,
        cpu / wall, sent ? double(bytes) / sent / 1024 : 0.0);
    return sent == options.frames ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_stream [paint] [--frames N] [--fps F] [--max WxH] [--quality Q] "
                             "[--seconds S] [--window]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::printf("bench_stream: no DISPLAY, skipped (scripts/bench-stream-vs-peers runs it on Xvfb)\n");
        return 0;
    }
    return options.paint ? paint(options) : stream(options);
}
