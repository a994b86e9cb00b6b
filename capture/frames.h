#pragma once

#include "capture/picture.h"
#include "core/error.h"

#include <cstdint>
#include <span>
#include <vector>

// Picture operations shared by the stream encoder, the thumbnails and the pick flow. All are pure
// and safe to call from any thread at once.
namespace tarnwick::capture {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size of a picture fitted into a box: scaled down to fit (never enlarged), each side rounded,
// made even and at least 2. A source with a side of 0 gives 2 x 2.
Size fit_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t max_width,
              std::uint32_t max_height);

// Resamples RGBA with a bilinear (triangle) filter, widened by the downscale factor so that every
// source pixel counts. Equal sizes give a copy. `rgba` must hold at least source_width *
// source_height * 4 bytes.
core::Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba,
                                                    std::uint32_t source_width, std::uint32_t source_height,
                                                    std::uint32_t target_width, std::uint32_t target_height);

// JPEG of the RGBA pixels (alpha ignored) at `quality` (1-100), chroma subsampled 4:2:0.
core::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, int quality);

// BGRX pixels (as a 24-bit X server gives them, little-endian) to opaque RGBA. Large pictures are
// written with streaming stores, around the caches.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::uint8_t* rgba, std::size_t pixels);

// A 64-bit FNV-style hash over 8-byte words, only to tell whether a picture changed.
std::uint64_t frame_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

} // namespace tarnwick::capture
