/*
 * Checks where the screen-share picker window goes relative to the main window's frame. The picker
 * is sized from the main window, clamped, scaled, and centred on it, so it moves together with the
 * main window.
 */
#include "shell/share/picker_geometry.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

// At scale 1 the picker is the main size less 24 on each side, kept between 360x320 and 732x592,
// and then centred. For 1280x800 at (100, 50): x = 100 + (1280 - 732)/2 = 374 and y = 50 + (800 -
// 592)/2 = 154. At scale 2 the bounds double.
TEST(PickerGeometry, CentresAClampedPickerOnTheMainWindow) {
    struct Case {
        MainWindowFrame main;
        PickerGeometry picker;
    };
    const Case cases[] = {
        {{100, 50, 1280, 800, 1}, {374, 154, 732, 592}},
        {{0, 0, 600, 500, 1}, {24, 24, 552, 452}},
        {{10, 10, 300, 200, 1}, {-20, -50, 360, 320}}, // overhangs a small main window
        {{0, 0, 1280, 800, 2}, {548, 208, 1464, 1184}},
        {{10, 10, 300, 200, 2}, {-40, -100, 720, 640}}, // the least size at scale 2
        {{0, 0, 40, 20, 1}, {-160, -150, 360, 320}},    // smaller than the margin
        {{-500, -300, 1280, 800, 1}, {-226, -196, 732, 592}},
        {{0.25, 0.5, 1280.5, 800, 1}, {274, 105, 732, 592}}, // halves round away from zero
    };
    for (const auto& [main, picker] : cases) {
        PickerGeometry got = picker_geometry(main);
        EXPECT_EQ(got, picker) << main.x << "," << main.y << " " << main.width << "x" << main.height << " @"
                               << main.scale << " gave " << got.x << "," << got.y << " " << got.width << "x"
                               << got.height;
    }
}

TEST(PickerGeometry, FollowsAMoveByTheSameAmount) {
    PickerGeometry before = picker_geometry({100, 50, 1280, 800, 1});
    PickerGeometry after = picker_geometry({110, 70, 1280, 800, 1});
    EXPECT_EQ(after.x - before.x, 10);
    EXPECT_EQ(after.y - before.y, 20);
    EXPECT_EQ(after.width, before.width);
}

} // namespace
} // namespace tarnwick::shell
