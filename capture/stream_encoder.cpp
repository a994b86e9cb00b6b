/*
 * Turns captured frames into JPEG bytes for a stream, keeping the compressor, the resize planes
 * and the output buffer from one frame to the next. fit() must come first: it picks the output
 * size, records whether scaling is needed, and hashes the fitted bytes. compress() then reads
 * either the planes fit() filled or the caller's image directly, so that image must stay unchanged
 * between the two calls. image_hash feeds the rows through LaneHash, which spreads 8-byte words
 * over four chains and gives one result however the bytes are split across add() calls.
 */
#include "capture/stream_encoder.h"

#include "capture/resize.h"

#include <bit>
#include <climits>
#include <turbojpeg.h>
#include <utility>

namespace tarnwick::capture {

// With no handle to ask, the error text comes from TurboJPEG's global error string.
core::Result<StreamEncoder> StreamEncoder::create() {
    StreamEncoder encoder;
    encoder.m_compressor = tjInitCompress();
    if (!encoder.m_compressor)
        return core::make_error("cannot start the JPEG encoder: {}", tjGetErrorStr2(nullptr));
    return encoder;
}

// Members start at their defaults (null handle, no buffers), so the swap leaves other empty and
// its destructor frees nothing.
StreamEncoder::StreamEncoder(StreamEncoder&& other) noexcept {
    *this = std::move(other);
}

// Swapping hands this object's old compressor and buffer to other, whose destructor then frees
// them.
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

namespace {

// frame_hash's step on four chains that take the words in turn (word i goes to chain i % 4),
// folded at the end: four multiplies in flight instead of one, so a whole screen hashes at the
// speed of memory rather than of the multiplier's latency.
class LaneHash {
  public:
    // Each lane starts from the seed plus its index, so the four chains differ even on identical
    // words.
    LaneHash(std::uint32_t width, std::uint32_t height) {
        const std::uint64_t seed = resize::hash_seed(width, height);
        for (std::uint64_t i = 0; i < 4; ++i)
            m_lanes[i] = seed + i;
    }

    void add(const std::uint8_t* p, std::size_t n) {
        // First completes a word left partial by an earlier call; a word is hashed only once it
        // has all 8 bytes.
        while (m_filled && n) {
            m_word[m_filled++] = *p++;
            --n;
            if (m_filled == 8) {
                word(m_word);
                m_filled = 0;
            }
        }
        // Single words until the word count is a multiple of 4, so the unrolled loop starts at
        // lane 0 and word i still goes to lane i % 4.
        for (; n >= 8 && (m_words & 3); p += 8, n -= 8)
            word(p);
        std::uint64_t a = m_lanes[0], b = m_lanes[1], c = m_lanes[2], d = m_lanes[3];
        // m_words is read only modulo 4, so this loop need not advance it: four words leave the
        // remainder unchanged.
        for (; n >= 32; p += 32, n -= 32) {
            a = resize::hash_word(a, p);
            b = resize::hash_word(b, p + 8);
            c = resize::hash_word(c, p + 16);
            d = resize::hash_word(d, p + 24);
        }
        m_lanes[0] = a, m_lanes[1] = b, m_lanes[2] = c, m_lanes[3] = d;
        for (; n >= 8; p += 8, n -= 8)
            word(p);
        // Here either m_filled is 0 or n was already 0, so at most 7 bytes are buffered.
        while (n--)
            m_word[m_filled++] = *p++;
    }

    std::uint64_t finish() const {
        std::uint64_t h = m_lanes[0];
        // Folds lanes 1, 2 and 3 into lane 0 in order, then mixes in the leftover bytes one at a
        // time.
        for (int i = 1; i < 4; ++i)
            h = std::rotl((h ^ m_lanes[i]) * resize::FNV_PRIME, 29);
        for (std::size_t i = 0; i < m_filled; ++i)
            h = (h ^ m_word[i]) * resize::FNV_PRIME;
        return h;
    }

  private:
    void word(const std::uint8_t* p) {
        std::uint64_t& lane = m_lanes[m_words++ & 3];
        lane = resize::hash_word(lane, p);
    }

    std::uint64_t m_lanes[4];
    std::size_t m_words = 0;
    std::uint8_t m_word[8];
    std::size_t m_filled = 0;
};

} // namespace

std::uint64_t image_hash(const Image& image) {
    const std::size_t row = std::size_t{image.width} * 4;
    LaneHash hash(image.width, image.height);
    // Unpadded rows go in as one run; otherwise each row's width * 4 bytes go in turn and the
    // padding is skipped. Partial words carry across calls, so both ways give the same hash for
    // the same pixels.
    if (image.stride == row) {
        hash.add(image.pixels, row * image.height);
    } else {
        for (std::uint32_t y = 0; y < image.height; ++y)
            hash.add(image.pixels + y * image.stride, row);
    }
    return hash.finish();
}

core::Result<StreamEncoder::Fitted> StreamEncoder::fit(const Image& image, std::uint32_t max_width,
                                                       std::uint32_t max_height) {
    if (!image.valid())
        return core::make_error("cannot fit a {}x{} image with rows of {} bytes", image.width, image.height,
                                image.stride);
    // Keeps width * 4 within int, because TurboJPEG takes sizes and pitches as int.
    if (image.width > INT32_MAX / 4 || image.height > INT32_MAX / 4)
        return core::make_error("picture of {}x{} is too large", image.width, image.height);
    m_size = fit_size(image.width, image.height, max_width, max_height);
    // compress() chooses between the plane path and the direct path from this flag.
    m_resized = m_size != Size{image.width, image.height};
    // A frame that already fits is neither copied nor converted: it is hashed here and later
    // compressed straight from the caller's pixels.
    if (!m_resized)
        return Fitted{m_size, image_hash(image)};
    const resize::YuvPlanes planes{m_size.width, m_size.height};
    try {
        // resize() keeps the vector's capacity, so once the largest size has been seen, later
        // frames do not allocate.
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
    // tjBufSize reports failure as (unsigned long)-1.
    if (needed == static_cast<unsigned long>(-1))
        return core::make_error("cannot encode a {}x{} picture", width, height);
    // The buffer only grows; a smaller frame reuses the larger buffer.
    if (m_jpeg_capacity < needed) {
        if (m_jpeg)
            tjFree(m_jpeg);
        // tjAlloc takes an int, hence the clamp.
        m_jpeg = tjAlloc(static_cast<int>(std::min<unsigned long>(needed, INT_MAX)));
        m_jpeg_capacity = m_jpeg ? needed : 0;
        if (!m_jpeg)
            return core::make_error("cannot allocate {} bytes for a JPEG", needed);
    }
    // Set to the capacity before each call; the call replaces it with the JPEG's length.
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
        // Only BGRX order maps to TJPF_BGRX; any other order is compressed as RGBX.
        const int format = image.order == resize::PixelOrder::Bgrx ? TJPF_BGRX : TJPF_RGBX;
        status = tjCompress2(m_compressor, image.pixels, width, static_cast<int>(image.stride), height,
                             format, &m_jpeg, &m_jpeg_size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
    }
    if (status != 0)
        return core::make_error("{}", tjGetErrorStr2(m_compressor));
    return std::span<const std::uint8_t>(m_jpeg, m_jpeg_size);
}

} // namespace tarnwick::capture
