#pragma once

#include "capture/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tarnwick::bench {

using capture::Picture;

// A desktop-like screen: a gradient backdrop, two windows with lines of text in a small bitmap
// font, and a photo-like area. `seed` shifts the text and the photo, so screens differ.
inline Picture make_screen(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    std::mt19937 random(7);
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
    };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            put(x, y, static_cast<std::uint8_t>(40 + x * 60 / w), static_cast<std::uint8_t>(60 + y * 80 / h),
                140);
    // 40 glyphs of 6 x 9 dots, drawn in cells of 8 x 18 pixels.
    std::array<std::array<std::uint8_t, 9>, 40> glyphs;
    for (auto& glyph : glyphs)
        for (auto& line : glyph)
            line = static_cast<std::uint8_t>(random() & random() & 0x3f);
    for (auto [x0, y0, x1, y1] : {std::array<std::uint32_t, 4>{w / 20, h / 12, w / 2, h * 5 / 6},
                                  std::array<std::uint32_t, 4>{w * 11 / 20, h / 10, w * 19 / 20, h / 2}}) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                const std::uint32_t cx = (x - x0) / 8, cy = (y - y0) / 18, gx = (x - x0) % 8,
                                    gy = (y - y0) % 18;
                const std::uint32_t code = (cx * 7 + cy * 13 + seed * 3) % 47; // >= 40: a space
                const bool ink = y - y0 > 30 && gx < 6 && gy >= 4 && gy < 13 && code < 40 &&
                                 (glyphs[code][gy - 4] >> gx & 1);
                put(x, y, ink ? 30 : 250, ink ? 30 : 250, ink ? 50 : 252);
            }
    }
    // A photo: smooth colour with fine grain.
    for (std::uint32_t y = h * 11 / 20; y < h * 9 / 10; ++y)
        for (std::uint32_t x = w * 11 / 20; x < w * 19 / 20; ++x) {
            const int grain = static_cast<int>(random() % 12) - 6;
            auto c = [&](double v) { return static_cast<std::uint8_t>(std::clamp(v + grain, 0.0, 255.0)); };
            put(x, y, c(128 + 100 * std::sin(x * 0.01 + seed)), c(128 + 90 * std::cos(y * 0.013)),
                c(128 + 80 * std::sin((x + y) * 0.007)));
        }
    return p;
}

} // namespace tarnwick::bench
