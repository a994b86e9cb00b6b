/*
 * Exercises screen and window capture against a live X server. The fixture defines two 960 x 1080
 * monitors once per suite through xrandr, and each test opens its own TestDisplay connection. The
 * tests list sources, resolve ids, decode thumbnails and compare captured pixels with what was
 * filled. set_dpi writes or removes the root window's RESOURCE_MANAGER property so the next
 * list_sources sees a new scale, and a log sink keeps the last record so the timing line can be
 * checked. One test starts a second server without MIT-SHM at 16-bit depth and points DISPLAY at
 * it only while it runs, and the last test calls the capture functions from six threads at once.
 */
#include "capture/sources.h"
#include "capture/x11/display.h"
#include "core/log.h"
#include "desktop_harness.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>

namespace tarnwick::capture {
namespace {

using testing::TestDisplay;
using testing::TestWindow;
using testing::WindowSpec;

// Two monitors side by side, the second primary: the first takes over the screen's own output.
class SourcesDesktop : public ::testing::Test {
  protected:
    // Runs once before the first test of the fixture, so every test sees both monitors; an
    // assertion failing here stops this function only, and the tests then fail on their own
    // checks.
    static void SetUpTestSuite() {
        ASSERT_TRUE(testing::run("xrandr --setmonitor A 960/254x1080/286+0+0 screen >/dev/null"));
        ASSERT_TRUE(testing::run("xrandr --setmonitor '*B' 960/254x1080/286+960+0 none >/dev/null"));
    }

    // Keeps only the window entries and leaves their order unchanged, so the topmost-first order
    // that list_sources gives can be compared directly.
    std::vector<SourceInfo> windows_of(const std::vector<SourceInfo>& sources) {
        std::vector<SourceInfo> windows;
        std::ranges::copy_if(sources, std::back_inserter(windows),
                             [](const SourceInfo& s) { return s.kind == SourceKind::Window; });
        return windows;
    }

    // A null argument removes the property entirely. Otherwise the text is stored as 8-bit STRING
    // data, with its length taken from strlen so the terminator is not stored. sync flushes the
    // change before the test's next query reads it.
    void set_dpi(const char* resources) {
        if (!resources) {
            display.delete_property(display.screen()->root, "RESOURCE_MANAGER");
        } else {
            display.set_property(display.screen()->root, "RESOURCE_MANAGER", "STRING", 8, resources,
                                 static_cast<uint32_t>(std::strlen(resources)));
        }
        display.sync();
    }

    TestDisplay display;
};

// Keeps only the most recent record as "target message". The lock guards the string because the
// log may write from a thread other than the test's.
class LastRecord : public core::log::Sink {
  public:
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        line = fmt::format("{} {}", record.target, record.message);
    }
    std::mutex mutex;
    std::string line;
};

// Starts with the property removed, so the first listing uses unscaled sizes.
TEST_F(SourcesDesktop, ListsScreensPrimaryFirstInLogicalPixels) {
    set_dpi(nullptr);
    auto sink = std::make_shared<LastRecord>();
    // Debug level lets the timing record through; the sink is swapped back to none at Error right
    // after the call, so later tests do not write into this one.
    core::log::set_sink(sink, core::log::Level::Debug);
    auto sources = list_sources(false, 320);
    core::log::set_sink(nullptr, core::log::Level::Error);
    EXPECT_TRUE(
        std::regex_match(sink->line, std::regex(R"(tarnwick_capture 2 capture sources in [0-9.]+(ms|µs))")))
        << sink->line;
    ASSERT_GE(sources.size(), 2u);
    // Screen ids are built from the atom of the monitor's name, here B.
    const std::string b_id = "screen:" + std::to_string(display.atom("B"));
    // The server lists its primary monitor first, so B is Screen 1.
    EXPECT_EQ(sources[0], (SourceInfo{b_id, SourceKind::Screen, "Screen 1", "B", {}, 960, 1080, true, {}}));
    EXPECT_EQ(sources[1].name, "Screen 2");
    EXPECT_EQ(sources[1].app, "screen");
    EXPECT_FALSE(sources[1].primary);
    // Printed only on failure: two entries means no window from another test is still open.
    EXPECT_EQ(sources.size(), 2u) << "no other windows should exist yet";

    // The parser must find Xft.dpi among other entries and accept a tab after the colon. The
    // expected sizes match dividing by dpi/96: 192 gives 960/2 = 480 and 1080/2 = 540.
    set_dpi("Xft.antialias:\t1\nXft.dpi:\t192\n");
    sources = list_sources(false, 320);
    ASSERT_GE(sources.size(), 2u);
    EXPECT_EQ(std::pair(sources[0].width, sources[0].height), std::pair(480u, 540u));
    // A space instead of a tab works too: 144 is 1.5 times 96, so 960/1.5 = 640 and 1080/1.5 =
    // 720.
    set_dpi("Xft.dpi: 144\n");
    sources = list_sources(false, 320);
    EXPECT_EQ(std::pair(sources[0].width, sources[0].height), std::pair(640u, 720u));
    // Removed again so later tests start from unscaled sizes.
    set_dpi(nullptr);
}

// Only three windows are expected. Narrow (63 wide) is left out while Smallest (64 x 64) is kept;
// the whitespace-only and empty titles, the minimised window and the one carrying this process's
// pid are left out as well. The expected order is the reverse of creation.
TEST_F(SourcesDesktop, ListsShareableWindowsTopmostFirst) {
    const uint32_t other_pid = 4242;
    // The third field holds two NUL-separated parts. The expected app is the second part when it
    // has text ("First") and the first part when the second is empty ("last").
    TestWindow first(display, {"First", other_pid, std::string("first\0First", 11), 400, 300});
    TestWindow narrow(display, {"Narrow", other_pid, "", 63, 400});
    TestWindow blank(display, {" \t ", other_pid, "", 200, 200});
    TestWindow untitled(display, {"", other_pid, "", 200, 200});
    TestWindow hidden(display, {"Hidden", other_pid, "", 200, 200});
    TestWindow own(display, {"Own", static_cast<uint32_t>(::getpid()), "", 200, 200});
    TestWindow no_pid(display, {"Smallest", std::nullopt, "", 64, 64});
    // Listed as "Last": the surrounding spaces of the title are trimmed.
    TestWindow last(display, {"  Last  ", other_pid, std::string("last\0", 5), 300, 200});
    hidden.minimise();
    // Minimising takes effect asynchronously, so the listing waits until the window reports itself
    // minimised.
    ASSERT_TRUE(testing::wait_until([&] { return x11::is_minimised(hidden.id()).value_or(false); }));

    auto windows = windows_of(list_sources(false, 320));
    const std::vector<SourceInfo> expected = {
        {"window:" + std::to_string(last.id()),
         SourceKind::Window,
         "Last",
         "last",
         other_pid,
         300,
         200,
         false,
         {}},
        {"window:" + std::to_string(no_pid.id()), SourceKind::Window, "Smallest", {}, {}, 64, 64, false, {}},
        {"window:" + std::to_string(first.id()),
         SourceKind::Window,
         "First",
         "First",
         other_pid,
         400,
         300,
         false,
         {}},
    };
    EXPECT_EQ(windows, expected);

    // Minimised, untitled and own windows still resolve while they exist.
    for (const TestWindow* window : {&hidden, &untitled, &own})
        EXPECT_TRUE(resolve_source("window:" + std::to_string(window->id()))) << window->id();
    // The id string is built before destroy, while the window still exists.
    std::string gone = "window:" + std::to_string(first.id());
    first.destroy();
    EXPECT_FALSE(resolve_source(gone));
}

struct Decoded {
    int width = 0;
    int height = 0;
};

// Returns nullopt if the data URL yields no bytes or if either the header read or the full decode
// fails. Decoding the whole body into RGB checks that the JPEG is complete, not just that its
// header is readable. The handle is destroyed on both the success and the failure path.
std::optional<Decoded> decode_thumbnail(const std::string& url) {
    auto bytes = testing::jpeg_of_data_url(url);
    if (!bytes)
        return std::nullopt;
    const auto length = bytes->size();
    tjhandle handle = tjInitDecompress();
    Decoded decoded;
    int subsampling = 0, colourspace = 0;
    std::vector<unsigned char> pixels;
    bool ok = tjDecompressHeader3(handle, bytes->data(), static_cast<unsigned long>(length), &decoded.width,
                                  &decoded.height, &subsampling, &colourspace) == 0;
    if (ok) {
        pixels.resize(size_t(decoded.width) * decoded.height * 3);
        ok = tjDecompress2(handle, bytes->data(), static_cast<unsigned long>(length), pixels.data(),
                           decoded.width, 0, decoded.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    return ok ? std::optional(decoded) : std::nullopt;
}

// The expected sizes fit a 320 x 180 box without enlarging. Each 960 x 1080 screen scales by 1/6
// to 160 x 180, Small stays 100 x 64, and Wide (400 x 300) scales by 0.6 to 240 x 180. Small comes
// before Wide because windows are listed topmost first.
TEST_F(SourcesDesktop, ThumbnailsAreJpegsFittedIntoTheBox) {
    TestWindow wide(display, {"Wide", 4242, "", 400, 300});
    TestWindow small(display, {"Small", 4242, "", 100, 64});
    auto sources = list_sources(true, 320);
    ASSERT_EQ(sources.size(), 4u);
    const std::pair<int, int> sizes[] = {{160, 180}, {160, 180}, {100, 64}, {240, 180}};
    for (size_t i = 0; i < sources.size(); ++i) {
        ASSERT_TRUE(sources[i].thumbnail) << sources[i].id;
        auto decoded = decode_thumbnail(*sources[i].thumbnail);
        ASSERT_TRUE(decoded) << sources[i].id;
        EXPECT_EQ(std::pair(decoded->width, decoded->height), sizes[i]) << sources[i].id;
    }
}

// Coordinates on the root are offset by 960 because B starts there; the captured picture is
// relative to B's own origin.
TEST_F(SourcesDesktop, CapturesWhatWasDrawn) {
    auto monitors = x11::monitor_list();
    ASSERT_TRUE(monitors);
    uint32_t b = display.atom("B");
    ASSERT_NE(std::ranges::find(*monitors, b), monitors->end());
    xcb_window_t root = display.screen()->root;
    // Paints all of B black first, so any pixel outside the two rectangles has a known value.
    display.fill(root, 960, 0, 960, 1080, 0x000000);
    display.fill(root, 960 + 10, 20, 100, 50, 0xff0000);
    display.fill(root, 960 + 500, 600, 30, 40, 0x12ab7f);
    auto picture = x11::capture_monitor(b);
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_EQ(std::pair(picture->width, picture->height), std::pair(960u, 1080u));
    auto pixel = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = picture->rgba.data() + (size_t(y) * picture->width + x) * 4;
        // Packs the four RGBA bytes as 0xRRGGBBAA, so each expected value below carries opaque
        // alpha in its low byte.
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    size_t mismatches = 0;
    for (uint32_t y = 0; y < 1080; ++y) {
        for (uint32_t x = 0; x < 960; ++x) {
            uint32_t expected = 0x000000ff;
            if (x >= 10 && x < 110 && y >= 20 && y < 70)
                expected = 0xff0000ff;
            if (x >= 500 && x < 530 && y >= 600 && y < 640)
                expected = 0x12ab7fff;
            mismatches += pixel(x, y) != expected;
        }
    }
    EXPECT_EQ(mismatches, 0u);

    // The window is filled with 0x00ff00, so in RGBA order bytes 1 (green) and 3 (alpha) must be
    // 255 and bytes 0 and 2 must be 0.
    TestWindow window(display, {"Painted", 4242, "", 120, 90, 0x00ff00});
    auto captured = x11::capture_window(window.id());
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(std::pair(captured->width, captured->height), std::pair(120u, 90u));
    EXPECT_TRUE(
        std::ranges::all_of(std::span(captured->rgba).subspan(0, 120 * 90 * 4), [i = 0](uint8_t v) mutable {
            int channel = i++ % 4;
            return v == (channel == 1 || channel == 3 ? 255 : 0);
        }));
}

// The window's own picture, kept by Composite, holds the part that lies off the screen too.
TEST_F(SourcesDesktop, WindowPartlyOffTheScreenComesOutWhole) {
    TestWindow window(display, {"Edge", 4242, "", 300, 100, 0x0000ff});
    // x = 1800 puts 180 of the window's 300 columns past the right edge at 1920.
    uint32_t values[] = {1920 - 120, 500};
    xcb_configure_window(display.connection(), window.id(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
    display.sync();
    // The move is asynchronous, so this polls until the window's origin, translated to the root,
    // lies beyond 1620 (1920 - 300). Each reply is freed whether it shows the move or not.
    ASSERT_TRUE(testing::wait_until([&] {
        auto* reply = xcb_translate_coordinates_reply(
            display.connection(),
            xcb_translate_coordinates(display.connection(), window.id(), display.screen()->root, 0, 0),
            nullptr);
        const bool moved = reply && reply->dst_x > 1920 - 300;
        std::free(reply);
        return moved;
    })) << "the window did not move";
    auto picture = x11::capture_window(window.id());
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_EQ(std::pair(picture->width, picture->height), std::pair(300u, 100u));
    auto blue = [&](uint32_t x, uint32_t y) { return picture->rgba[(size_t(y) * 300 + x) * 4 + 2]; };
    EXPECT_EQ(blue(0, 50), 255);
    EXPECT_EQ(blue(299, 50), 255) << "the part off the screen";
    // The alpha of the off-screen column must also be opaque, not only its blue.
    EXPECT_EQ(picture->rgba[(50 * 300 + 299) * 4 + 3], 255);
}

// A server without shared memory and with 16-bit pixels: plain GetImage and the general
// pixel conversion.
TEST(CaptureWithoutSharedMemory, ReadsSixteenBitPixels) {
    // The second server gives the plain GetImage path and 16-bit pixels. DISPLAY is switched only
    // inside the inner block, so this TestDisplay and every capture call here use that server.
    testing::ExtraServer server("-extension MIT-SHM -screen 0 640x480x16 -nolisten tcp");
    std::string previous = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server.display().c_str(), 1);
    {
        // Scoped so the connection closes before DISPLAY is restored.
        TestDisplay display;
        ASSERT_EQ(display.screen()->root_depth, 16);
        xcb_window_t root = display.screen()->root;
        display.fill(root, 0, 0, 640, 480, 0x0000);
        // RGB565 values. The mid-grey 0x8410 holds 16/31, 32/63 and 16/31; 16*255/31 = 131.6 and
        // 32*255/63 = 129.5, so the expected 131, 129, 131 are these results rounded down.
        display.fill(root, 0, 0, 10, 10, 0xf800);
        display.fill(root, 10, 0, 10, 10, 0x07e0);
        display.fill(root, 20, 0, 10, 10, 0x001f);
        display.fill(root, 30, 0, 10, 10, 0x8410);
        auto monitors = x11::monitor_list();
        ASSERT_TRUE(monitors && monitors->size() == 1);
        auto picture = x11::capture_monitor(monitors->front());
        ASSERT_TRUE(picture) << picture.error().message;
        ASSERT_EQ(std::pair(picture->width, picture->height), std::pair(640u, 480u));
        auto pixel = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = picture->rgba.data() + (size_t(y) * picture->width + x) * 4;
            return std::array<int, 4>{p[0], p[1], p[2], p[3]};
        };
        EXPECT_EQ(pixel(5, 5), (std::array{255, 0, 0, 255}));
        EXPECT_EQ(pixel(15, 5), (std::array{0, 255, 0, 255}));
        EXPECT_EQ(pixel(25, 5), (std::array{0, 0, 255, 255}));
        EXPECT_EQ(pixel(35, 5), (std::array{131, 129, 131, 255}));
        EXPECT_EQ(pixel(300, 300), (std::array{0, 0, 0, 255}));
    }
    ::setenv("DISPLAY", previous.c_str(), 1);
}

// Six threads each run 20 rounds of monitor listing, monitor capture, window capture and title
// lookup on the same window. Any failed call is counted atomically, and none may fail.
TEST_F(SourcesDesktop, ServesSeveralThreadsAtOnce) {
    TestWindow window(display, {"Busy", 4242, "", 300, 200});
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto monitors = x11::monitor_list();
                if (!monitors || monitors->empty() || !x11::capture_monitor(monitors->front()) ||
                    !x11::capture_window(window.id()) || !x11::window_title(window.id()))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace tarnwick::capture
