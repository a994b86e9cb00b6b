#pragma once

#include "capture/picture.h"
#include "capture/resize.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick::capture {

// A grabbed picture as it came: RGBA or BGRX rows `stride` bytes apart, kept alive by `keep` (a
// picture of its own, or the X server's shared-memory image, which goes back to its grabber once
// the last copy of the Image is gone). The encoder reads it where it is, without a copy.
struct Image {
    Image() = default;
    // Takes the picture's pixels over.
    Image(Picture picture); // NOLINT(google-explicit-constructor): a picture is an image

    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    resize::PixelOrder order = resize::PixelOrder::Rgba;
    std::shared_ptr<const void> keep;

    // Whether `stride` and the pixels cover width x height.
    bool valid() const { return pixels && width && height && stride >= std::size_t{width} * 4; }
};

} // namespace tarnwick::capture
