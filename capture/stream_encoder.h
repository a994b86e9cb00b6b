#pragma once

#include "capture/frames.h"
#include "capture/image.h"
#include "core/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick::capture {

// The encoder thread's per-frame work, with its buffers and its JPEG compressor kept from frame to
// frame. A picture that fits the box is hashed and compressed where it lies (a BGRX image straight
// from the X server's memory); a larger one is resized into Y, Cb and Cr planes in one pass that
// also hashes them, and those planes are compressed as they are. Not thread-safe: one per encoder.
class StreamEncoder {
  public:
    static core::Result<StreamEncoder> create();
    StreamEncoder(StreamEncoder&&) noexcept;
    StreamEncoder& operator=(StreamEncoder&&) noexcept;
    ~StreamEncoder();

    struct Fitted {
        Size size;
        // Of the fitted picture's bytes: frame_hash of the planes, image_hash of an unscaled image.
        std::uint64_t hash = 0;
    };

    // Fits `image` into the box: its size and hash. The image must stay alive until compress().
    core::Result<Fitted> fit(const Image& image, std::uint32_t max_width, std::uint32_t max_height);

    // JPEG (4:2:0) of what the last fit() gave; valid until the next call.
    core::Result<std::span<const std::uint8_t>> compress(const Image& image, int quality);

  private:
    StreamEncoder() = default;

    void* m_compressor = nullptr;
    Size m_size;
    bool m_resized = false;
    std::vector<std::uint8_t> m_planes;
    unsigned char* m_jpeg = nullptr;
    unsigned long m_jpeg_capacity = 0;
    unsigned long m_jpeg_size = 0;
};

// A hash of an image's rows as one run of bytes, made as frame_hash is but on four chains that take
// the words in turn; only ever compared with another image_hash.
std::uint64_t image_hash(const Image& image);

} // namespace tarnwick::capture
