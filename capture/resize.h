#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The separable convolution behind resize_rgba. Exposed so that the tests can hold every code path
// against the others and against a reference, and the benchmarks can time each.
namespace tarnwick::capture::resize {

// Fixed-point weights: Q14, each output's taps summing to exactly 1 << 14.
inline constexpr int WEIGHT_BITS = 14;
// The vertical pass keeps this many extra bits in its 16-bit intermediate rows.
inline constexpr int EXTRA_BITS = 7;

// The taps of one axis. Output i reads count[i] source pixels from start[i] with the weights
// weights[i * taps ...]; `taps` is the widest count rounded up to a multiple of 4, the rest of each
// row of weights is zero. `pairs` repeats each pair of weights four times, as the SIMD kernels
// multiply them against the four channels of two pixels.
struct Axis {
    std::uint32_t taps = 0;
    std::vector<std::int32_t> start;
    std::vector<std::uint32_t> count;
    std::vector<std::int16_t> weights;
    std::vector<std::int16_t> pairs;
};

// The triangle filter from `source` to `target` pixels, widened by the downscale factor; taps past
// the edges are left out and the rest renormalised.
Axis make_axis(std::uint32_t source, std::uint32_t target);

enum class Kernel { Scalar, Sse2, Avx2 };

// The fastest kernel this processor runs.
Kernel best_kernel();
bool kernel_supported(Kernel kernel);
std::string_view kernel_name(Kernel kernel);

// Resizes into `dst` (target_width * target_height * 4 bytes). Every kernel gives the same bytes.
void resize_into(Kernel kernel, const std::uint8_t* src, std::uint32_t source_width,
                 std::uint32_t source_height, std::uint8_t* dst, std::uint32_t target_width,
                 std::uint32_t target_height);

} // namespace tarnwick::capture::resize
