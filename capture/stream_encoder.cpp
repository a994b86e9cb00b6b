#include "capture/stream_encoder.h"

#include "capture/resize.h"

#include <climits>
#include <turbojpeg.h>
#include <utility>

namespace tarnwick::capture {

core::Result<StreamEncoder> StreamEncoder::create() {
    StreamEncoder encoder;
    encoder.m_compressor = tjInitCompress();
    if (!encoder.m_compressor)
        return core::make_error("cannot start the JPEG encoder: {}", tjGetErrorStr2(nullptr));
    return encoder;
}

StreamEncoder::StreamEncoder(StreamEncoder&& other) noexcept {
    *this = std::move(other);
}

StreamEncoder& StreamEncoder::operator=(StreamEncoder&& other) noexcept {
    std::swap(m_compressor, other.m_compressor);
    std::swap(m_size, other.m_size);
    std::swap(m_resized, other.m_resized);
    std::swap(m_planes, other.m_planes);
    std::swap(m_jpeg, other.m_jpeg);
    std::swap(m_jpeg_capacity, other.m_jpeg_capacity);
    std::swap(m_jpeg_size, other.m_jpeg_size);
    return *this;
}

StreamEncoder::~StreamEncoder() {
    if (m_jpeg)
        tjFree(m_jpeg);
    if (m_compressor)
        tjDestroy(m_compressor);
}

std::uint64_t image_hash(const Image& image) {
    const std::size_t row = std::size_t{image.width} * 4;
    if (image.stride == row)
        return frame_hash(image.width, image.height, {image.pixels, row * image.height});
    // Rows apart: whole words straddle them.
    std::uint64_t h = resize::hash_seed(image.width, image.height);
    std::uint8_t word[8];
    std::size_t filled = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.pixels + y * image.stride;
        for (std::size_t i = 0; i < row; ++i) {
            word[filled++] = p[i];
            if (filled == 8) {
                h = resize::hash_word(h, word);
                filled = 0;
            }
        }
    }
    for (std::size_t i = 0; i < filled; ++i)
        h = (h ^ word[i]) * resize::FNV_PRIME;
    return h;
}

core::Result<StreamEncoder::Fitted> StreamEncoder::fit(const Image& image, std::uint32_t max_width,
                                                       std::uint32_t max_height) {
    if (!image.valid())
        return core::make_error("cannot fit a {}x{} image with rows of {} bytes", image.width, image.height,
                                image.stride);
    if (image.width > INT32_MAX / 4 || image.height > INT32_MAX / 4)
        return core::make_error("picture of {}x{} is too large", image.width, image.height);
    m_size = fit_size(image.width, image.height, max_width, max_height);
    m_resized = m_size != Size{image.width, image.height};
    if (!m_resized)
        return Fitted{m_size, image_hash(image)};
    const resize::YuvPlanes planes{m_size.width, m_size.height};
    try {
        m_planes.resize(planes.bytes());
    } catch (const std::bad_alloc&) {
        return core::make_error("cannot allocate a {}x{} picture", m_size.width, m_size.height);
    }
    Fitted fitted{m_size};
    resize::resize_into_yuv(resize::best_kernel(),
                            {image.pixels, image.width, image.height, image.stride, image.order},
                            m_planes.data(), m_size.width, m_size.height, &fitted.hash);
    return fitted;
}

core::Result<std::span<const std::uint8_t>> StreamEncoder::compress(const Image& image, int quality) {
    const int width = static_cast<int>(m_size.width), height = static_cast<int>(m_size.height);
    // Room for the worst case, kept: the compressor never reallocates it.
    const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1))
        return core::make_error("cannot encode a {}x{} picture", width, height);
    if (m_jpeg_capacity < needed) {
        if (m_jpeg)
            tjFree(m_jpeg);
        m_jpeg = tjAlloc(static_cast<int>(std::min<unsigned long>(needed, INT_MAX)));
        m_jpeg_capacity = m_jpeg ? needed : 0;
        if (!m_jpeg)
            return core::make_error("cannot allocate {} bytes for a JPEG", needed);
    }
    m_jpeg_size = m_jpeg_capacity;
    int status = 0;
    if (m_resized) {
        const resize::YuvPlanes planes{m_size.width, m_size.height};
        const unsigned char* sources[3] = {m_planes.data() + planes.y_offset(),
                                           m_planes.data() + planes.cb_offset(),
                                           m_planes.data() + planes.cr_offset()};
        const int strides[3] = {static_cast<int>(planes.y_stride()), static_cast<int>(planes.chroma_stride()),
                                static_cast<int>(planes.chroma_stride())};
        status = tjCompressFromYUVPlanes(m_compressor, sources, width, strides, height, TJSAMP_420, &m_jpeg,
                                         &m_jpeg_size, quality, TJFLAG_NOREALLOC);
    } else {
        if (image.stride > INT_MAX)
            return core::make_error("cannot encode rows of {} bytes", image.stride);
        const int format = image.order == resize::PixelOrder::Bgrx ? TJPF_BGRX : TJPF_RGBX;
        status = tjCompress2(m_compressor, image.pixels, width, static_cast<int>(image.stride), height,
                             format, &m_jpeg, &m_jpeg_size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
    }
    if (status != 0)
        return core::make_error("{}", tjGetErrorStr2(m_compressor));
    return std::span<const std::uint8_t>(m_jpeg, m_jpeg_size);
}

} // namespace tarnwick::capture
