/*
 * Checks the helpers behind the main window against fixed cases. It covers how saved settings
 * become window attributes, how a logical position and size are converted at a scale before
 * saving, and when a saved zoom is worth applying. It also covers how an embedded PNG is decoded
 * into a window icon. The icon tests use gdk-pixbuf to build a valid PNG without an alpha channel,
 * which the decoder must still reject.
 */
#include "shell/main_window/geometry.h"
#include "shell/main_window/icon.h"
#include "shell/main_window/main_window.h"
#include "shell_resources.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::shell;

// Each saved dimension is raised to at least 940 by 560 on its own, so 900x1000 becomes 940x1000.
// A 2000x1200 window is kept as it is. With nothing saved, the window gets 1280x800 and no
// position.
TEST(MainWindowAttributes, SavedGeometryIsClampedToTheMinimum) {
    struct Case {
        std::optional<core::WindowGeometry> saved;
        double width, height;
    } cases[] = {
        {core::WindowGeometry{10, 20, 800, 500}, 940, 560},
        {core::WindowGeometry{10, 20, 2000, 1200}, 2000, 1200},
        {core::WindowGeometry{10, 20, 900, 1000}, 940, 1000},
        {std::nullopt, 1280, 800},
    };
    for (const auto& c : cases) {
        core::Settings settings;
        settings.window = c.saved;
        auto attributes = main_window_attributes(settings, false, std::nullopt);
        EXPECT_EQ(attributes.inner_size.width, c.width);
        EXPECT_EQ(attributes.inner_size.height, c.height);
        // A position is set exactly when a geometry was saved, and it is taken unchanged as 10,
        // 20.
        EXPECT_EQ(attributes.position.has_value(), c.saved.has_value());
        if (c.saved) {
            EXPECT_EQ(attributes.position->x, 10);
            EXPECT_EQ(attributes.position->y, 20);
        }
    }
}

// The second argument is the hidden start, so passing true gives an invisible window. Decorations
// follow native_title_bar, which default settings leave off, and the minimum size is always
// 940x560.
TEST(MainWindowAttributes, FollowTheSettingsAndTheHiddenStart) {
    core::Settings settings;
    settings.native_title_bar = true;
    settings.maximized = true;
    auto attributes = main_window_attributes(settings, true, std::nullopt);
    EXPECT_EQ(attributes.title, "Tarnwick");
    EXPECT_TRUE(attributes.decorations);
    EXPECT_TRUE(attributes.maximized);
    EXPECT_FALSE(attributes.visible);
    EXPECT_EQ(attributes.min_inner_size->width, 940);
    EXPECT_EQ(attributes.min_inner_size->height, 560);
    EXPECT_TRUE(main_window_attributes(core::Settings{}, false, std::nullopt).visible);
    EXPECT_FALSE(main_window_attributes(core::Settings{}, false, std::nullopt).decorations);
}

TEST(SavedGeometry, RoundTripThroughPhysicalPixels) {
    struct Case {
        int scale;
        window::LogicalPosition position;
        window::LogicalSize size;
        core::WindowGeometry expected;
    } cases[] = {
        {1, {100, -50}, {1280, 800}, {100, -50, 1280, 800}},
        {2, {100, 50}, {1280, 800}, {100, 50, 1280, 800}},
        {2, {100.3, 50}, {1280.2, 800}, {100.5, 50, 1280, 800}},
        {1, {-3e9, 3e9}, {-5, 5e9}, {-2147483648.0f, 2147483647.0f, 0, 4294967295.0f}},
        {0, {1, 2}, {3, 4}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(geometry_to_save(c.scale, c.position, c.size), c.expected)
            << c.scale << " " << c.position.x;
}

// A zoom within 0.005 of 1.0 in either direction counts as no zoom and is not applied.
TEST(SavedZoom, AppliedBeyondTheTolerance) {
    EXPECT_FALSE(should_apply_zoom(1.0));
    EXPECT_FALSE(should_apply_zoom(1.005));
    EXPECT_FALSE(should_apply_zoom(0.995));
    EXPECT_TRUE(should_apply_zoom(1.1));
    EXPECT_TRUE(should_apply_zoom(0.9));
}

// Encodes a pixbuf as PNG into a GLib-allocated buffer. The bytes are copied into a vector before
// g_free releases the buffer.
static std::vector<unsigned char> png_of(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::vector<unsigned char> bytes(buffer, buffer + size);
    g_free(buffer);
    return bytes;
}

// A stride of 1024 is 256 pixels times 4 bytes. Byte 3 is the alpha of the top-left pixel, and
// 128*1024 + 128*4 + 3 is the alpha of pixel (128, 128).
TEST(WindowIcon, EmbeddedLogoIs256SquareRgba) {
    auto icon = window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    EXPECT_EQ(icon->stride, 1024);
    EXPECT_EQ(icon->rgba.size(), 256u * 1024u);
    EXPECT_EQ(icon->rgba[3], 0);                          // a transparent corner
    EXPECT_EQ(icon->rgba[128 * 1024 + 128 * 4 + 3], 255); // an opaque middle
}

// An 8-bit RGB pixbuf without alpha still makes a valid PNG, yet it is refused, so the decoder
// needs a real RGBA image. The last case cuts the embedded logo to its first half to give a
// truncated stream.
TEST(WindowIcon, AnythingButRgbaPngGivesNone) {
    std::vector<unsigned char> garbage{'n', 'o', 't', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(decode_icon(garbage));
    EXPECT_FALSE(decode_icon({}));
    GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
    gdk_pixbuf_fill(rgb, 0x336699ff);
    EXPECT_FALSE(decode_icon(png_of(rgb)));
    g_object_unref(rgb);
    auto logo = resources::logo_png;
    EXPECT_FALSE(decode_icon(logo.first(logo.size() / 2))); // truncated
}
