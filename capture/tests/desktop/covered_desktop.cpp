// A shared window that another window covers: its stream and its thumbnail show its own picture
// (Composite), and a server without Composite still captures what the screen shows.
#include "capture/pipeline.h"
#include "capture/sources.h"
#include "capture/x11/display.h"
#include "core/log.h"
#include "desktop_harness.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <turbojpeg.h>

namespace tarnwick::capture {
namespace {

using testing::TestDisplay;
using testing::TestWindow;

// Plain background colours as 0xRRGGBB; is_green and is_red below allow for JPEG colour drift.
constexpr uint32_t GREEN = 0x00ff00;
constexpr uint32_t RED = 0xff0000;

struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // RGB
    // Pixels are packed 3 bytes each, with rows width * 3 bytes apart and no padding.
    const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t{y} * width + x) * 3]; }
};

// Decodes to packed RGB at the JPEG's own size; a bad header or body gives nothing, and the handle
// is destroyed either way.
std::optional<Rgb> decode_jpeg(const uint8_t* data, size_t size) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    Rgb rgb;
    bool ok = tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &width, &height,
                                  &subsampling, &colourspace) == 0;
    if (ok) {
        rgb.width = static_cast<uint32_t>(width);
        rgb.height = static_cast<uint32_t>(height);
        rgb.pixels.resize(size_t(width) * height * 3);
        // Pitch 0 tells TurboJPEG that rows are width * 3 bytes apart.
        ok = tjDecompress2(handle, data, static_cast<unsigned long>(size), rgb.pixels.data(), width, 0,
                           height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    return ok ? std::optional(std::move(rgb)) : std::nullopt;
}

std::optional<Rgb> decode_data_url(const std::string& url) {
    auto bytes = testing::jpeg_of_data_url(url);
    if (!bytes)
        return std::nullopt;
    return decode_jpeg(bytes->data(), bytes->size());
}

// Wide bounds, so compressed pure green or red still match while neither colour can pass for the
// other.
bool is_green(const uint8_t* p) {
    return p[0] < 80 && p[1] > 180 && p[2] < 80;
}
bool is_red(const uint8_t* p) {
    return p[0] > 180 && p[1] < 80 && p[2] < 80;
}

struct Box {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The share of the box that is green, and the number of red pixels anywhere in the picture.
std::pair<double, size_t> colours(const Rgb& picture, Box box) {
    // Red is counted over the whole picture, green only inside the box.
    size_t green = 0, red = 0;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* p = picture.at(x, y);
            red += is_red(p);
            green +=
                x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height && is_green(p);
        }
    }
    // Example: 114,000 green pixels in a 400 x 300 box give 0.95.
    return {double(green) / double(size_t{box.width} * box.height), red};
}

// The window's origin in root coordinates; a failed reply gives (0, 0).
std::pair<int32_t, int32_t> root_position(TestDisplay& display, xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(
        display.connection(),
        xcb_translate_coordinates(display.connection(), window, display.screen()->root, 0, 0), nullptr);
    std::pair<int32_t, int32_t> position{reply ? reply->dst_x : 0, reply ? reply->dst_y : 0};
    std::free(reply);
    return position;
}

void move(TestDisplay& display, xcb_window_t window, int32_t x, int32_t y) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(display.connection(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // Syncing makes the server apply the change before the test reads positions.
    display.sync();
}

void resize(TestDisplay& display, xcb_window_t window, uint32_t width, uint32_t height) {
    const uint32_t values[] = {width, height};
    xcb_configure_window(display.connection(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    display.sync();
}

// A stream of a window: its JPEG frames as they come.
class Stream {
  public:
    // The capture loop runs on its own thread from construction and sends frames into the queue
    // this object reads.
    explicit Stream(uint32_t window) {
        auto [frames, queue] = make_frame_queue();
        m_queue = std::move(queue);
        m_thread = std::thread([this, window, frames = std::move(frames)]() mutable {
            capture_loop(SourceRef{SourceKind::Window, window}, CaptureParams{1920, 1080, 30, 95},
                         std::move(frames), m_stop, MonoClock::now());
        });
    }
    ~Stream() {
        // Raises the stop flag and drops the receiver before joining, so the loop has both signals
        // to end on.
        m_stop = true;
        m_queue.reset();
        m_thread.join();
    }
    // The first frame within 5 s that satisfies `done`.
    std::optional<Rgb> frame_where(const std::function<bool(const Rgb&)>& done) {
        auto deadline = MonoClock::now() + std::chrono::seconds(5);
        std::optional<Rgb> last;
        while (MonoClock::now() < deadline) {
            // Polls in 100 ms steps, so the 5 s deadline is still checked when no frame arrives.
            auto message = m_queue.recv_for(std::chrono::milliseconds(100));
            if (!message)
                continue;
            // Each message starts with a FRAME_HEADER_SIZE-byte header, followed by the JPEG.
            last = decode_jpeg(message->bytes.data() + FRAME_HEADER_SIZE,
                               message->bytes.size() - FRAME_HEADER_SIZE);
            if (last && done(*last))
                return last;
        }
        // Returns the last decoded frame even when none matched, so the caller's checks show what
        // came instead; nothing only when no frame decoded.
        return last;
    }

  private:
    std::atomic<bool> m_stop{false};
    FrameReceiver m_queue;
    std::thread m_thread;
};

// An 800 x 600 green window half under a 400 x 300 red one, as a person shares the window under
// the chat or a terminal.
TEST(CoveredWindow, ItsStreamAndThumbnailShowItsOwnPicture) {
    TestDisplay display;
    TestWindow shared(display, {"Shared", 4242, "", 800, 600, GREEN});
    TestWindow cover(display, {"Cover", 4243, "", 400, 300, RED});
    move(display, shared.id(), 100, 100);
    move(display, cover.id(), 500, 350);
    // The window manager may place windows its own way, so the test waits until the cover's origin
    // lies inside the shared window, at least 300 by 200 in from its corner.
    ASSERT_TRUE(testing::wait_until([&] {
        auto [sx, sy] = root_position(display, shared.id());
        auto [cx, cy] = root_position(display, cover.id());
        return cx - sx >= 300 && cy - sy >= 200 && cx - sx < 800 && cy - sy < 600;
    })) << "the window manager did not place the windows";
    // Example: with the windows placed as asked, the cover sits 400 right and 250 down, so covered
    // is {400, 250, 400, 300}, clipped to the shared window's 800 x 600.
    auto [sx, sy] = root_position(display, shared.id());
    auto [cx, cy] = root_position(display, cover.id());
    // The covered part, in the shared window's coordinates (the cover's frame covers more still).
    const Box covered{static_cast<uint32_t>(cx - sx), static_cast<uint32_t>(cy - sy),
                      std::min<uint32_t>(400, static_cast<uint32_t>(800 - (cx - sx))),
                      std::min<uint32_t>(300, static_cast<uint32_t>(600 - (cy - sy)))};

    // The screen really shows the cover there.
    auto monitors = x11::monitor_list();
    ASSERT_TRUE(monitors && !monitors->empty());
    auto screen = x11::capture_monitor(monitors->front());
    ASSERT_TRUE(screen);
    // The screen pixel at the cover's centre, (cx + 200, cy + 150) in root coordinates, at 4 bytes
    // per pixel.
    const uint8_t* on_screen = &screen->rgba[(size_t(cy + 150) * screen->width + size_t(cx + 200)) * 4];
    ASSERT_TRUE(is_red(on_screen)) << "the cover is not over the shared window";

    {
        Stream stream(shared.id());
        // whole(box) builds a frame check: at least 95 % of the box green and no red pixel
        // anywhere.
        auto whole = [&](Box box) {
            return [box](const Rgb& frame) {
                auto [green, red] = colours(frame, box);
                return green >= 0.95 && red == 0;
            };
        };
        auto frame = stream.frame_where(whole(covered));
        ASSERT_TRUE(frame) << "no frame";
        EXPECT_EQ(std::pair(frame->width, frame->height), std::pair(800u, 600u));
        auto [green, red] = colours(*frame, covered);
        EXPECT_GE(green, 0.95) << "of the covered part";
        EXPECT_EQ(red, 0u) << "pixels of the cover's colour";

        // Resized, the window gets a new pixmap: the frames follow its size and stay whole.
        resize(display, shared.id(), 640, 480);
        // The covered box clipped to 640 x 480: {400, 250, 400, 300} becomes {400, 250, 240, 230}.
        const Box still{covered.x, covered.y, std::min(covered.width, 640 - covered.x),
                        std::min(covered.height, 480 - covered.y)};
        frame = stream.frame_where(
            [&](const Rgb& f) { return f.width == 640 && f.height == 480 && whole(still)(f); });
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::pair(frame->width, frame->height), std::pair(640u, 480u)) << "after the resize";
        EXPECT_GE(colours(*frame, still).first, 0.95) << "after the resize";
        EXPECT_EQ(colours(*frame, still).second, 0u) << "after the resize";
        // Returning to 800 x 600 checks that the stream follows a size change in the other
        // direction too.
        resize(display, shared.id(), 800, 600);
        ASSERT_TRUE(stream.frame_where([&](const Rgb& f) { return f.width == 800 && whole(covered)(f); }))
            << "back to its size";
    }

    const std::string id = "window:" + std::to_string(shared.id());
    // The thumbnail box is 320 x 180; the 800 x 600 window fits at scale 0.3, limited by its
    // height, so the thumbnail is 240 x 180.
    auto sources = list_sources(true, 320);
    auto entry = std::ranges::find_if(sources, [&](const SourceInfo& s) { return s.id == id; });
    ASSERT_NE(entry, sources.end());
    ASSERT_TRUE(entry->thumbnail);
    auto thumbnail = decode_data_url(*entry->thumbnail);
    ASSERT_TRUE(thumbnail);
    ASSERT_EQ(std::pair(thumbnail->width, thumbnail->height), std::pair(240u, 180u));
    // The covered part at the thumbnail's scale, a pixel in from each side for the resampling.
    const double scale = 240.0 / 800.0;
    // Example: covered.x 400 becomes 121 and covered.width 400 becomes 118, one pixel trimmed from
    // each side.
    const Box small{
        static_cast<uint32_t>(covered.x * scale) + 1, static_cast<uint32_t>(covered.y * scale) + 1,
        static_cast<uint32_t>(covered.width * scale) - 2, static_cast<uint32_t>(covered.height * scale) - 2};
    auto [green, red] = colours(*thumbnail, small);
    EXPECT_GE(green, 0.95) << "of the covered part of the thumbnail";
    EXPECT_EQ(red, 0u) << "pixels of the cover's colour in the thumbnail";
}

// A window that goes away while streamed ends its stream: the grabber hears of it from the server.
TEST(CoveredWindow, AClosedWindowEndsItsGrabs) {
    TestDisplay display;
    TestWindow window(display, {"Closing", 4242, "", 300, 200, GREEN});
    const CaptureFn grab = stream_grabs(SourceRef{SourceKind::Window, window.id()});
    auto first = grab();
    // Success with a picture means both the outer result and the picture inside it are present.
    ASSERT_TRUE(first && *first) << (first ? "no picture" : first.error().message);
    EXPECT_EQ(std::pair((*first)->width, (*first)->height), std::pair(300u, 200u));
    // Releases the first picture before the grabs that follow.
    first->reset();
    window.minimise();
    ASSERT_TRUE(testing::wait_until([&] {
        auto grabbed = grab();
        // A minimised window gives success without a picture, not an error.
        return grabbed && !*grabbed;
    })) << "a minimised window gives no picture";
    window.destroy();
    // Once the window is destroyed, the grab itself fails.
    ASSERT_TRUE(testing::wait_until([&] { return !grab().has_value(); })) << "a closed window is a failure";
}

class Warnings : public core::log::Sink {
  public:
    // Keeps only warning messages; the lock guards lines in case records arrive from several
    // threads.
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        if (record.level == core::log::Level::Warn)
            lines.emplace_back(record.message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Without Composite the window is read off the screen as before, without its covered parts, and
// the log says once that covered parts can't be captured.
TEST(CoveredWindow, WithoutCompositeTheScreenIsReadAndTheLogSaysSoOnce) {
    // A second X server with Composite turned off, 640 x 480; DISPLAY points at it for the block
    // below and is restored afterwards.
    testing::ExtraServer server("-extension Composite -screen 0 640x480x24 -nolisten tcp");
    std::string previous = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server.display().c_str(), 1);
    auto sink = std::make_shared<Warnings>();
    // Warnings and above go to this sink until it is replaced below.
    core::log::set_sink(sink, core::log::Level::Warn);
    {
        TestDisplay display;
        // No window manager here: the windows stay where they are put.
        auto make = [&](int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
            xcb_window_t window = xcb_generate_id(display.connection());
            uint32_t values[] = {rgb};
            xcb_create_window(display.connection(), XCB_COPY_FROM_PARENT, window, display.screen()->root, x,
                              y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              display.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
            display.set_property(window, "_NET_WM_NAME", "UTF8_STRING", 8, "w", 1);
            xcb_map_window(display.connection(), window);
            display.sync();
            return window;
        };
        xcb_window_t shared = make(0, 0, 300, 200, GREEN);
        make(100, 50, 100, 100, RED);
        auto picture = x11::capture_window(shared);
        ASSERT_TRUE(picture) << picture.error().message;
        // (150, 100) lies under the red window, which spans x 100 to 199 and y 50 to 149; (10, 10)
        // is uncovered.
        const uint8_t* covered = &picture->rgba[(size_t(100) * 300 + 150) * 4];
        const uint8_t* open = &picture->rgba[(size_t(10) * 300 + 10) * 4];
        // The server gives nothing of the window where another covers it.
        EXPECT_FALSE(is_green(covered)) << "the covered part";
        EXPECT_TRUE(is_green(open));
        // Off the screen, black: the server reads only what the screen shows.
        xcb_window_t edge = make(540, 300, 300, 100, GREEN);
        auto clipped = x11::capture_window(edge);
        ASSERT_TRUE(clipped) << clipped.error().message;
        EXPECT_TRUE(is_green(&clipped->rgba[(size_t(50) * 300 + 10) * 4]));
        EXPECT_EQ(clipped->rgba[(size_t(50) * 300 + 299) * 4 + 1], 0) << "the part off the screen";
        // Streaming a window must still work by reading the screen.
        auto grabbed = stream_grabs(SourceRef{SourceKind::Window, shared})();
        EXPECT_TRUE(grabbed && *grabbed) << "streamed through the screen";
        EXPECT_TRUE(x11::capture_window_area(shared, 0, 0, 300, 200));
    }
    // Restores a null sink before the collected lines are checked.
    core::log::set_sink(nullptr, core::log::Level::Error);
    ::setenv("DISPLAY", previous.c_str(), 1);
    // Several captures ran, yet exactly one warning was logged.
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("can't be captured"), std::string::npos) << sink->lines[0];
}

} // namespace
} // namespace tarnwick::capture
