#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick::capture {

// An RGBA image: width * height * 4 bytes, rows from top to bottom, each pixel red, green, blue,
// alpha. Captured pictures are opaque (alpha 255).
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

} // namespace tarnwick::capture
