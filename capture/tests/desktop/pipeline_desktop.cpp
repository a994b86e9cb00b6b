#include "capture/pipeline.h"
#include "capture/x11/display.h"
#include "desktop_harness.h"

#include <gtest/gtest.h>

namespace tarnwick::capture {
namespace {

using testing::TestDisplay;

// The stream's grab of a screen is fitted straight from the server's image: it must give the very
// pixels and hash that fitting the full-size capture gives.
TEST(PipelineDesktop, FittedScreenGrabEqualsFittingTheFullCapture) {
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

    for (auto [max_w, max_h] : {std::pair{1280u, 720u}, {333u, 187u}, {4000u, 4000u}}) {
        SCOPED_TRACE(::testing::Message() << max_w << "x" << max_h);
        auto expected = fit_picture(*full, max_w, max_h);
        ASSERT_TRUE(expected) << expected.error().message;
        auto grab = capture_frame(screen, max_w, max_h);
        ASSERT_TRUE(grab && *grab) << (grab ? "no picture" : grab.error().message);
        const Grab& g = **grab;
        EXPECT_EQ(g.picture.width, expected->picture.width);
        EXPECT_EQ(g.picture.height, expected->picture.height);
        EXPECT_TRUE(g.picture.rgba == expected->picture.rgba);
        ASSERT_TRUE(g.hash.has_value());
        EXPECT_EQ(*g.hash, expected->hash);
        EXPECT_EQ(*g.hash, frame_hash(g.picture.width, g.picture.height, g.picture.rgba));
    }

    // A monitor that is gone is a failure, not a missing picture.
    EXPECT_FALSE(capture_frame(SourceRef{SourceKind::Screen, 0xdeadbeef}, 1280, 720).has_value());
}

} // namespace
} // namespace tarnwick::capture
