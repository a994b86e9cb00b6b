/*
 * Implements the shared picture operations: fitting a size into a box, resizing RGBA through the
 * resize module, encoding JPEG with TurboJPEG, turning BGRX into RGBA and hashing a frame.
 * Failures come back as core::Result errors instead of exceptions, and even a failed allocation
 * becomes an error. resize_rgba first validates with check_resize, then allocates with make_room,
 * and only then hands the work to resize::resize_into with the best kernel. bgrx_to_rgba checks
 * the CPU once and picks an AVX2, SSSE3 or scalar path, and each vector path ends with the scalar
 * loop for leftover pixels.
 */
#include "capture/frames.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <turbojpeg.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "capture/resize.h"

namespace tarnwick::capture {

// Rounds side * scale and clamps it into the uint32 range, then clears the low bit to make it
// even; a result of 0 or 2 becomes 2. For example, 1919 at 0.5 gives 959.5, which rounds to 960
// and stays 960, while 1 at scale 1 gives 1, then 0, then 2.
static std::uint32_t fit_side(std::uint32_t side, double scale) {
    const double scaled = std::clamp(std::round(side * scale), 0.0, 4294967295.0);
    const auto even = static_cast<std::uint32_t>(scaled) & ~std::uint32_t{1};
    return even < 3 ? 2 : even;
}

Size fit_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t max_width,
              std::uint32_t max_height) {
    if (source_width == 0 || source_height == 0)
        return {2, 2};
    // The 1.0 in the minimum keeps a picture from being enlarged. For example, 3840 x 2160 fitted
    // into 1280 x 1280 uses scale min(0.333, 0.593, 1) and gives 1280 x 720.
    const double scale = std::min({static_cast<double>(max_width) / source_width,
                                   static_cast<double>(max_height) / source_height, 1.0});
    return {fit_side(source_width, scale), fit_side(source_height, scale)};
}

static std::size_t picture_bytes(std::uint32_t width, std::uint32_t height) {
    return std::size_t{width} * height * 4;
}

static core::Result<void> check_resize(std::span<const std::uint8_t> rgba, std::uint32_t source_width,
                                       std::uint32_t source_height, std::uint32_t target_width,
                                       std::uint32_t target_height) {
    const std::size_t needed = picture_bytes(source_width, source_height);
    if (rgba.size() < needed)
        return core::make_error("picture of {}x{} needs {} bytes, got {}", source_width, source_height,
                                needed, rgba.size());
    // Equal sizes return before the zero check, so a 0 x 0 picture passes and copies as empty.
    if (target_width == source_width && target_height == source_height)
        return {};
    if (source_width == 0 || source_height == 0 || target_width == 0 || target_height == 0)
        return core::make_error("cannot resize {}x{} to {}x{}", source_width, source_height, target_width,
                                target_height);
    // Keeps a side's byte count, side times 4, within int32 for the resampler.
    if (source_width > INT32_MAX / 4 || source_height > INT32_MAX / 4)
        return core::make_error("picture of {}x{} is too large", source_width, source_height);
    return {};
}

// Turns std::bad_alloc from the resize into an error result, so a huge target size fails without
// throwing.
static core::Result<void> make_room(std::vector<std::uint8_t>& out, std::uint32_t width,
                                    std::uint32_t height) {
    try {
        out.resize(picture_bytes(width, height));
    } catch (const std::bad_alloc&) {
        return core::make_error("cannot allocate a {}x{} picture", width, height);
    }
    return {};
}

core::Result<std::vector<std::uint8_t>> resize_rgba(std::span<const std::uint8_t> rgba,
                                                    std::uint32_t source_width, std::uint32_t source_height,
                                                    std::uint32_t target_width, std::uint32_t target_height) {
    TRY(check_resize(rgba, source_width, source_height, target_width, target_height));
    std::vector<std::uint8_t> out;
    if (target_width == source_width && target_height == source_height) {
        // Copies exactly width * height * 4 bytes, so any extra bytes in the span are left out of
        // the result.
        const auto end =
            rgba.begin() + static_cast<std::ptrdiff_t>(picture_bytes(source_width, source_height));
        out.assign(rgba.begin(), end);
        return out;
    }
    TRY(make_room(out, target_width, target_height));
    resize::resize_into(resize::best_kernel(), rgba.data(), source_width, source_height, out.data(),
                        target_width, target_height);
    return out;
}

namespace {

struct TjHandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

} // namespace

core::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, int quality) {
    // TurboJPEG takes the width, the row pitch (width * 4) and the height as int, so each must fit
    // one.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX)
        return core::make_error("cannot encode a {}x{} picture", width, height);
    if (rgba.size() < picture_bytes(width, height))
        return core::make_error("picture of {}x{} needs {} bytes, got {}", width, height,
                                picture_bytes(width, height), rgba.size());
    // A compressor per picture: a kept one would take a new buffer that happens to reuse the
    // address of its last one for that buffer, with the old size.
    TjHandle handle{tjInitCompress()};
    tjhandle compressor = handle.get();
    if (!compressor)
        return core::make_error("cannot start the JPEG encoder: {}", tjGetErrorStr2(nullptr));

    // Room for a sixth of the pixel count to begin with; the encoder grows it when needed.
    const std::uint32_t initial = std::max<std::uint32_t>(width * height / 6, 1);
    // For 1920 x 1080 this first buffer holds 345600 bytes.
    unsigned char* buffer = tjAlloc(static_cast<int>(std::min<std::uint32_t>(initial, INT_MAX)));
    if (!buffer)
        return core::make_error("cannot allocate {} bytes for a JPEG", initial);
    unsigned char* const first = buffer;
    unsigned long size = initial;
    const int status =
        tjCompress2(compressor, rgba.data(), static_cast<int>(width), static_cast<int>(width) * 4,
                    static_cast<int>(height), TJPF_RGBX, &buffer, &size, TJSAMP_420, quality, 0);
    // On growth the encoder moves to a buffer of its own and leaves the first one to us.
    std::unique_ptr<unsigned char, TjBufferDeleter> owned(buffer);
    // If the encoder did not grow the buffer, first and buffer are the same pointer and only owned
    // frees it; freeing first here as well would free it twice.
    if (buffer != first)
        tjFree(first);
    if (status != 0)
        return core::make_error("{}", tjGetErrorStr2(compressor));
    // Copies the size bytes the encoder reports, and owned frees the encoder's buffer when the
    // function returns.
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

// `from` lets a vector path hand its leftover tail pixels to this loop.
static void bgrx_to_rgba_scalar(const std::uint8_t* bgrx, std::uint8_t* rgba, std::size_t from,
                                std::size_t pixels) {
    for (std::size_t i = from; i < pixels; ++i) {
        rgba[i * 4] = bgrx[i * 4 + 2];
        rgba[i * 4 + 1] = bgrx[i * 4 + 1];
        rgba[i * 4 + 2] = bgrx[i * 4];
        rgba[i * 4 + 3] = 255;
    }
}

#if defined(__x86_64__)

// Pictures at or above this count take the streaming-store path.
static constexpr std::size_t STREAMED_PIXELS = 1 << 20; // 4 MB of RGBA: a 1080p screen is streamed

// Within each 4-byte pixel, bytes 0 and 2 swap and bytes 1 and 3 stay, so B G R X becomes R G B X;
// OR-ing with the alpha mask then sets byte 3 to 255.
#define TW_BGRX_SHUFFLE 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15

template <bool STREAM>
__attribute__((target("avx2"))) static void bgrx_to_rgba_avx2(const std::uint8_t* bgrx, std::uint8_t* rgba,
                                                              std::size_t pixels) {
    const __m256i shuffle = _mm256_setr_epi8(TW_BGRX_SHUFFLE, TW_BGRX_SHUFFLE);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    std::size_t i = 0;
    if constexpr (STREAM) {
        // Up to a 32-byte boundary of the target first.
        const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(rgba) % 32;
        // Streaming stores need a 32-byte-aligned address. A target that is not 4-byte aligned can
        // never reach one, so the whole picture goes scalar. Otherwise, an offset of 8 gives (32 -
        // 8) / 4 = 6 lead pixels, and an offset of 0 gives none.
        const std::size_t lead = misaligned % 4 ? pixels : std::min(pixels, (32 - misaligned) % 32 / 4);
        bgrx_to_rgba_scalar(bgrx, rgba, 0, lead);
        i = lead;
    }
    for (; i + 8 <= pixels; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgrx + i * 4));
        const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(a, shuffle), alpha);
        if constexpr (STREAM)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(rgba + i * 4), out);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + i * 4), out);
    }
    // Non-temporal stores are weakly ordered; the fence makes them visible before any later store,
    // such as one telling another thread the picture is ready.
    if constexpr (STREAM)
        _mm_sfence();
    bgrx_to_rgba_scalar(bgrx, rgba, i, pixels);
}

__attribute__((target("ssse3"))) static void bgrx_to_rgba_ssse3(const std::uint8_t* bgrx, std::uint8_t* rgba,
                                                                std::size_t pixels) {
    const __m128i shuffle = _mm_setr_epi8(TW_BGRX_SHUFFLE);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + i * 4),
                         _mm_or_si128(_mm_shuffle_epi8(a, shuffle), alpha));
    }
    bgrx_to_rgba_scalar(bgrx, rgba, i, pixels);
}

#undef TW_BGRX_SHUFFLE

#endif

void bgrx_to_rgba(const std::uint8_t* bgrx, std::uint8_t* rgba, std::size_t pixels) {
#if defined(__x86_64__)
    // Function-local statics query the CPU only on the first call; later calls reuse the answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    // A picture too large to stay in the caches until the encoder reads it is written around
    // them, which saves reading the target in first (measured at 1080p and 4K); small areas stay
    // cached.
    if (avx2 && pixels >= STREAMED_PIXELS)
        return bgrx_to_rgba_avx2<true>(bgrx, rgba, pixels);
    if (avx2)
        return bgrx_to_rgba_avx2<false>(bgrx, rgba, pixels);
    if (ssse3)
        return bgrx_to_rgba_ssse3(bgrx, rgba, pixels);
#endif
    bgrx_to_rgba_scalar(bgrx, rgba, 0, pixels);
}

// The seed comes from the width and height, so the same bytes at different sizes hash apart. Whole
// 8-byte words go through hash_word, and any trailing bytes are folded in one at a time FNV-style.
std::uint64_t frame_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    std::uint64_t h = resize::hash_seed(width, height);
    const std::size_t words = rgba.size() / 8;
    for (std::size_t i = 0; i < words; ++i)
        h = resize::hash_word(h, rgba.data() + i * 8);
    for (std::size_t i = words * 8; i < rgba.size(); ++i)
        h = (h ^ rgba[i]) * resize::FNV_PRIME;
    return h;
}

} // namespace tarnwick::capture
