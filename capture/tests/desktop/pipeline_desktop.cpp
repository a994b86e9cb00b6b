#include "capture/pipeline.h"
#include "capture/x11/display.h"
#include "desktop_harness.h"

#include <gtest/gtest.h>
#include <optional>
#include <tuple>

namespace tarnwick::capture {
namespace {

using testing::TestDisplay;

// The stream reads a screen in place from the server's shared memory: the image must hold the very
// pixels of the full-size capture, stay put while the encoder holds it (later grabs go elsewhere),
// and a monitor that is gone must be a failure.
TEST(PipelineDesktop, StreamGrabsHoldTheScreenInPlace) {
    TestDisplay display;
    const xcb_window_t root = display.screen()->root;
    const uint16_t width = display.screen()->width_in_pixels, height = display.screen()->height_in_pixels;
    display.fill(root, 0, 0, width, height, 0x204060);
    for (int16_t i = 0; i < 40; ++i)
        display.fill(root, static_cast<int16_t>(i * 37), static_cast<int16_t>(i * 23), 31, 17,
                     0x10204 * static_cast<uint32_t>(i * 5 + 1));
    display.sync();

    auto monitors = x11::monitor_list();
    ASSERT_TRUE(monitors && !monitors->empty());
    const SourceRef screen{SourceKind::Screen, monitors->front()};
    auto full = x11::capture_monitor(screen.id);
    ASSERT_TRUE(full) << full.error().message;

    const CaptureFn grab = stream_grabs(screen);
    auto first = grab();
    ASSERT_TRUE(first && *first) << (first ? "no picture" : first.error().message);
    const Image& image = **first;
    ASSERT_EQ(image.width, full->width);
    ASSERT_EQ(image.height, full->height);
    auto as_rgba = [](const Image& in) {
        std::vector<uint8_t> out(std::size_t{in.width} * in.height * 4);
        for (uint32_t y = 0; y < in.height; ++y) {
            const uint8_t* row = in.pixels + y * in.stride;
            if (in.order == resize::PixelOrder::Bgrx)
                bgrx_to_rgba(row, &out[std::size_t{y} * in.width * 4], in.width);
            else
                std::copy_n(row, std::size_t{in.width} * 4, &out[std::size_t{y} * in.width * 4]);
        }
        return out;
    };
    EXPECT_TRUE(as_rgba(image) == full->rgba);
    EXPECT_EQ(image.order, resize::PixelOrder::Bgrx) << "a 24-bit screen is read as the server keeps it";

    // Painted over and grabbed again: the held image keeps the first picture. While the stream
    // holds two images (one encoded, one waiting), a grab has no picture to give, and no failure.
    display.fill(root, 0, 0, width, height, 0xffffff);
    display.sync();
    auto second = grab();
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE(as_rgba(image) == full->rgba);
    EXPECT_NE((*second)->pixels, image.pixels);
    auto none = grab();
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->has_value());
    const uint8_t* freed = (*second)->pixels;
    second->reset();
    auto third = grab();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->pixels, freed) << "a released image is grabbed into again";
    EXPECT_EQ((*third)->pixels[0], 0xff);

    // A monitor that is gone is a failure, not a missing picture.
    EXPECT_FALSE(stream_grabs(SourceRef{SourceKind::Screen, 0xdeadbeef})().has_value());
}

// The stream keeps where its monitor lies between grabs: a monitor moved, resized or removed must
// show in the next grab, not a second later.
TEST(PipelineDesktop, StreamGrabsFollowMonitorChanges) {
    TestDisplay display;
    ASSERT_TRUE(testing::run("xrandr --setmonitor S 640/169x480/127+0+0 none >/dev/null"));
    const xcb_window_t root = display.screen()->root;
    display.fill(root, 0, 0, 1000, 600, 0x000000);
    display.fill(root, 100, 50, 400, 300, 0xff0000);
    display.sync();
    const SourceRef screen{SourceKind::Screen, display.atom("S")};
    const CaptureFn grab = stream_grabs(screen);
    auto size_and_corner = [&]() -> std::optional<std::tuple<uint32_t, uint32_t, uint8_t>> {
        auto picture = grab();
        if (!picture || !*picture)
            return std::nullopt;
        const Image& image = **picture;
        const bool bgrx = image.order == resize::PixelOrder::Bgrx;
        return std::tuple{image.width, image.height, image.pixels[bgrx ? 2 : 0]};
    };
    EXPECT_EQ(size_and_corner(), std::tuple(640u, 480u, uint8_t{0}));

    ASSERT_TRUE(testing::run("xrandr --delmonitor S && xrandr --setmonitor S 320/85x200/53+100+50 none"));
    display.sync();
    EXPECT_EQ(size_and_corner(), std::tuple(320u, 200u, uint8_t{0xff})) << "moved and resized";

    ASSERT_TRUE(testing::run("xrandr --delmonitor S >/dev/null"));
    display.sync();
    EXPECT_FALSE(grab().has_value()) << "a removed monitor is a failure at once";
}

} // namespace
} // namespace tarnwick::capture
