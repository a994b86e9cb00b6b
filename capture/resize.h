#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The separable convolution behind resize_rgba: a vertical pass from the source rows into one
// 16-bit row with 7 extra bits, then a horizontal pass into the output row. Exposed so that the
// tests can hold every code path against the others and against the exact filter, and the
// benchmarks can time each.
namespace tarnwick::capture::resize {

// The vertical pass multiplies in Q15 (rounded per tap), the horizontal one in Q14 (exact sums).
inline constexpr int VERTICAL_BITS = 15;
inline constexpr int HORIZONTAL_BITS = 14;
inline constexpr int EXTRA_BITS = 7;

// The taps of one axis. Output i reads count[i] source pixels from start[i] with the weights
// weights[i * taps ...] (fixed point with `bits` fraction bits); `taps` is the widest count rounded
// up to even, the rest of each row of weights is zero. `pairs` holds the same weights for the SIMD
// horizontal kernels: per two outputs x, x + 1 and per pair of taps p, sixteen values: x's pair p
// four times, then x + 1's pair p four times.
struct Axis {
    std::uint32_t taps = 0;
    std::vector<std::int32_t> start;
    std::vector<std::uint32_t> count;
    std::vector<std::int16_t> weights;
    std::vector<std::int16_t> pairs;
    // The same for four outputs x .. x + 3 at a time: thirty-two values per pair of taps.
    std::vector<std::int16_t> quads;
};

// The triangle filter from `source` to `target` pixels, widened by the downscale factor; taps past
// the edges are left out and the rest renormalised. Weights are never negative and sum to 1 << bits
// (one less when a single tap carries everything at 15 bits).
Axis make_axis(std::uint32_t source, std::uint32_t target, int bits);

// frame_hash's steps, so the resize can hash its output while it makes it.
inline constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

inline std::uint64_t hash_seed(std::uint32_t width, std::uint32_t height) {
    return ((std::uint64_t{width} << 32) | height) ^ FNV_OFFSET;
}

// One whole 8-byte word, read little-endian.
inline std::uint64_t hash_word(std::uint64_t h, const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return std::rotl((h ^ word) * FNV_PRIME, 29);
}

enum class Kernel { Scalar, Sse41, Avx2, Avx512 };

// The fastest kernel this processor runs.
Kernel best_kernel();
bool kernel_supported(Kernel kernel);
std::string_view kernel_name(Kernel kernel);

// Byte order of a source picture's pixels. BGRX is what a 24-bit X server gives; it comes out as
// opaque RGBA.
enum class PixelOrder { Rgba, Bgrx };

struct Source {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0; // bytes from one row to the next, at least width * 4
    PixelOrder order = PixelOrder::Rgba;
};

void resize_into(Kernel kernel, const Source& source, std::uint8_t* dst, std::uint32_t target_width,
                 std::uint32_t target_height, std::uint64_t* hash = nullptr);

// Resizes into `dst` (target_width * target_height * 4 bytes). Every kernel gives the same bytes.
// With `hash`, also gives frame_hash of the result, worked in while the next row is made so that
// its serial chain overlaps the arithmetic.
void resize_into(Kernel kernel, const std::uint8_t* src, std::uint32_t source_width,
                 std::uint32_t source_height, std::uint8_t* dst, std::uint32_t target_width,
                 std::uint32_t target_height, std::uint64_t* hash = nullptr);

// The fitted picture as the JPEG encoder takes it: 4:2:0 Y, Cb and Cr (full-range BT.601, as JPEG
// has them), each chroma sample the rounded mean of its 2 x 2 pixels. Two rows at a time make a
// band of 3 * width bytes: [Y row 2k][Cb row k][Y row 2k + 1][Cr row k], so each plane keeps one
// stride (Y 1.5 * width, Cb and Cr 3 * width) and the whole picture is one buffer written in order.
struct YuvPlanes {
    std::uint32_t width = 0;  // even
    std::uint32_t height = 0; // even

    std::size_t bytes() const { return std::size_t{width} * height * 3 / 2; }
    std::size_t y_offset() const { return 0; }
    std::size_t cb_offset() const { return width; }
    std::size_t cr_offset() const { return std::size_t{width} * 5 / 2; }
    std::size_t y_stride() const { return std::size_t{width} * 3 / 2; }
    std::size_t chroma_stride() const { return std::size_t{width} * 3; }
};

// Two RGBA rows of an even `width` into one band of YuvPlanes.
void rgba_rows_to_yuv(Kernel kernel, const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                      std::uint8_t* band);

// Resizes into `dst` (YuvPlanes{target_width, target_height}.bytes(), both sides even), with
// frame_hash of those bytes in `hash` when given: the RGBA rows that resize_into makes, converted
// two at a time while they are in the cache.
void resize_into_yuv(Kernel kernel, const Source& source, std::uint8_t* dst, std::uint32_t target_width,
                     std::uint32_t target_height, std::uint64_t* hash = nullptr);

} // namespace tarnwick::capture::resize
