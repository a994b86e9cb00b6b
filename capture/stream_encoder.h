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
        std::uint64_t hash = 0; // frame_hash of the fitted picture's bytes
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

// frame_hash of an image's rows as one run of bytes.
std::uint64_t image_hash(const Image& image);

} // namespace tarnwick::capture
