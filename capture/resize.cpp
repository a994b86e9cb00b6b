#include "capture/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::capture::resize {

static constexpr std::int32_t WEIGHT_ONE = 1 << WEIGHT_BITS;
static constexpr std::int32_t VERTICAL_SHIFT = WEIGHT_BITS - EXTRA_BITS;
static constexpr std::int32_t HORIZONTAL_SHIFT = WEIGHT_BITS + EXTRA_BITS;

Axis make_axis(std::uint32_t source, std::uint32_t target) {
    const double scale = static_cast<double>(source) / target;
    const double support = std::max(scale, 1.0);
    const auto last = static_cast<std::int64_t>(source);

    struct Taps {
        std::int64_t start;
        std::vector<std::int32_t> weights;
    };
    std::vector<Taps> all(target);
    std::size_t widest = 1;
    std::vector<double> exact;
    for (std::uint32_t i = 0; i < target; ++i) {
        const double center = (i + 0.5) * scale;
        const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(center - support)));
        const auto hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(std::ceil(center + support)));
        exact.clear();
        double sum = 0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(j + 0.5 - center) / support);
            exact.push_back(w);
            sum += w;
        }
        // Quantise, then put the rounding slack on the heaviest tap so the sum is exact.
        std::vector<std::int32_t> q(exact.size());
        std::int32_t total = 0;
        for (std::size_t k = 0; k < exact.size(); ++k) {
            q[k] = static_cast<std::int32_t>(std::lround(exact[k] / sum * WEIGHT_ONE));
            total += q[k];
        }
        *std::max_element(q.begin(), q.end()) += WEIGHT_ONE - total;
        // Zero taps at the ends cost time and add nothing.
        std::size_t first = 0;
        while (q[first] == 0)
            ++first;
        std::size_t end = q.size();
        while (q[end - 1] == 0)
            --end;
        all[i] = {lo + static_cast<std::int64_t>(first), {q.begin() + first, q.begin() + end}};
        widest = std::max(widest, end - first);
    }

    Axis axis;
    axis.taps = static_cast<std::uint32_t>((widest + 3) / 4 * 4);
    axis.start.resize(target);
    axis.count.resize(target);
    axis.weights.assign(std::size_t{target} * axis.taps, 0);
    axis.pairs.assign(std::size_t{target} * axis.taps / 2 * 8, 0);
    for (std::uint32_t i = 0; i < target; ++i) {
        axis.start[i] = static_cast<std::int32_t>(all[i].start);
        axis.count[i] = static_cast<std::uint32_t>(all[i].weights.size());
        std::int16_t* w = &axis.weights[std::size_t{i} * axis.taps];
        for (std::size_t k = 0; k < all[i].weights.size(); ++k)
            w[k] = static_cast<std::int16_t>(all[i].weights[k]);
        std::int16_t* p = &axis.pairs[std::size_t{i} * axis.taps / 2 * 8];
        for (std::uint32_t pair = 0; pair < axis.taps / 2; ++pair)
            for (int lane = 0; lane < 4; ++lane) {
                p[pair * 8 + lane * 2] = w[pair * 2];
                p[pair * 8 + lane * 2 + 1] = w[pair * 2 + 1];
            }
    }
    return axis;
}

// The intermediate row: source width plus room for the widest horizontal read, zero beyond.
static std::vector<std::int16_t> make_row(std::uint32_t source_width, const Axis& horizontal) {
    return std::vector<std::int16_t>((std::size_t{source_width} + horizontal.taps + 4) * 4, 0);
}

static std::uint8_t clamp_byte(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

static void vertical_scalar(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                            std::size_t from, std::size_t values, std::int16_t* out) {
    for (std::size_t i = from; i < values; ++i) {
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < count; ++k)
            acc += rows[k][i] * weights[k];
        out[i] = static_cast<std::int16_t>((acc + (1 << (VERTICAL_SHIFT - 1))) >> VERTICAL_SHIFT);
    }
}

static void horizontal_pixel_scalar(const std::int16_t* row, const Axis& axis, std::uint32_t x,
                                    std::uint8_t* out) {
    const std::int16_t* in = row + std::size_t(axis.start[x]) * 4;
    const std::int16_t* w = &axis.weights[std::size_t{x} * axis.taps];
    for (int c = 0; c < 4; ++c) {
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < axis.count[x]; ++k)
            acc += in[k * 4 + c] * w[k];
        out[c] = clamp_byte((acc + (1 << (HORIZONTAL_SHIFT - 1))) >> HORIZONTAL_SHIFT);
    }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) static void vertical_avx2(const std::uint8_t* const* rows,
                                                          const std::int16_t* weights, std::uint32_t count,
                                                          std::size_t values, std::int16_t* out) {
    const __m256i round = _mm256_set1_epi32(1 << (VERTICAL_SHIFT - 1));
    std::size_t i = 0;
    for (; i + 16 <= values; i += 16) {
        __m256i lo = round;
        __m256i hi = round;
        for (std::uint32_t k = 0; k < count; k += 2) {
            const bool pair = k + 1 < count;
            const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
            const __m256i b = pair ? _mm256_cvtepu8_epi16(
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)))
                                   : _mm256_setzero_si256();
            const std::uint32_t w = static_cast<std::uint16_t>(weights[k]) |
                                    (pair ? std::uint32_t(static_cast<std::uint16_t>(weights[k + 1])) << 16 : 0);
            const __m256i wv = _mm256_set1_epi32(static_cast<int>(w));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wv));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wv));
        }
        lo = _mm256_srai_epi32(lo, VERTICAL_SHIFT);
        hi = _mm256_srai_epi32(hi, VERTICAL_SHIFT);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(lo, hi));
    }
    vertical_scalar(rows, weights, count, i, values, out);
}

// Sums of one output pixel: the low lane holds taps 0-1 of each group of four, the high lane 2-3.
__attribute__((target("avx2"), always_inline)) static inline __m256i
horizontal_sum_avx2(const std::int16_t* row, const Axis& axis, std::uint32_t x, __m256i shuffle) {
    const std::int16_t* in = row + std::size_t(axis.start[x]) * 4;
    const std::int16_t* w = &axis.pairs[std::size_t{x} * axis.taps / 2 * 8];
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t g = 0; g < axis.taps; g += 4) {
        const __m256i pixels = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + g * 4)), shuffle);
        acc = _mm256_add_epi32(
            acc, _mm256_madd_epi16(pixels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + g * 4))));
    }
    return acc;
}

__attribute__((target("avx2"))) static void horizontal_avx2(const std::int16_t* row, const Axis& axis,
                                                            std::uint32_t width, std::uint8_t* out) {
    // Per lane: two pixels' RGBA become R0 R1 G0 G1 B0 B1 A0 A1, ready for pairwise multiply-add.
    const __m256i shuffle = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                                             3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i round = _mm256_set1_epi32(1 << (HORIZONTAL_SHIFT - 1));
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i s0 = horizontal_sum_avx2(row, axis, x, shuffle);
        const __m256i s1 = horizontal_sum_avx2(row, axis, x + 1, shuffle);
        const __m256i s2 = horizontal_sum_avx2(row, axis, x + 2, shuffle);
        const __m256i s3 = horizontal_sum_avx2(row, axis, x + 3, shuffle);
        // [x | x+1] and [x+2 | x+3], each lane one pixel's four channel sums.
        __m256i p01 = _mm256_add_epi32(_mm256_permute2x128_si256(s0, s1, 0x20), _mm256_permute2x128_si256(s0, s1, 0x31));
        __m256i p23 = _mm256_add_epi32(_mm256_permute2x128_si256(s2, s3, 0x20), _mm256_permute2x128_si256(s2, s3, 0x31));
        p01 = _mm256_srai_epi32(_mm256_add_epi32(p01, round), HORIZONTAL_SHIFT);
        p23 = _mm256_srai_epi32(_mm256_add_epi32(p23, round), HORIZONTAL_SHIFT);
        // Lanes: [x, x+2] and [x+1, x+3] as 16 bits, then bytes.
        const __m256i words = _mm256_packs_epi32(p01, p23);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m128i pixels = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4), pixels);
    }
    for (; x < width; ++x)
        horizontal_pixel_scalar(row, axis, x, out + std::size_t{x} * 4);
}

__attribute__((target("sse2"))) static void vertical_sse2(const std::uint8_t* const* rows,
                                                          const std::int16_t* weights, std::uint32_t count,
                                                          std::size_t values, std::int16_t* out) {
    const __m128i round = _mm_set1_epi32(1 << (VERTICAL_SHIFT - 1));
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= values; i += 16) {
        __m128i acc[4] = {round, round, round, round};
        for (std::uint32_t k = 0; k < count; k += 2) {
            const bool pair = k + 1 < count;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i b = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)) : zero;
            const std::uint32_t w = static_cast<std::uint16_t>(weights[k]) |
                                    (pair ? std::uint32_t(static_cast<std::uint16_t>(weights[k + 1])) << 16 : 0);
            const __m128i wv = _mm_set1_epi32(static_cast<int>(w));
            const __m128i a_lo = _mm_unpacklo_epi8(a, zero);
            const __m128i a_hi = _mm_unpackhi_epi8(a, zero);
            const __m128i b_lo = _mm_unpacklo_epi8(b, zero);
            const __m128i b_hi = _mm_unpackhi_epi8(b, zero);
            acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi16(a_lo, b_lo), wv));
            acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi16(a_lo, b_lo), wv));
            acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi16(a_hi, b_hi), wv));
            acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi16(a_hi, b_hi), wv));
        }
        for (auto& a : acc)
            a = _mm_srai_epi32(a, VERTICAL_SHIFT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(acc[0], acc[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_packs_epi32(acc[2], acc[3]));
    }
    vertical_scalar(rows, weights, count, i, values, out);
}

__attribute__((target("sse2"), always_inline)) static inline __m128i
horizontal_sum_sse2(const std::int16_t* row, const Axis& axis, std::uint32_t x) {
    const std::int16_t* in = row + std::size_t(axis.start[x]) * 4;
    const std::int16_t* w = &axis.pairs[std::size_t{x} * axis.taps / 2 * 8];
    __m128i acc = _mm_set1_epi32(1 << (HORIZONTAL_SHIFT - 1));
    for (std::uint32_t k = 0; k < axis.taps; k += 2) {
        const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k * 4));
        const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k * 4 + 4));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k * 4))));
    }
    return _mm_srai_epi32(acc, HORIZONTAL_SHIFT);
}

__attribute__((target("sse2"))) static void horizontal_sse2(const std::int16_t* row, const Axis& axis,
                                                            std::uint32_t width, std::uint8_t* out) {
    std::uint32_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i words = _mm_packs_epi32(horizontal_sum_sse2(row, axis, x), horizontal_sum_sse2(row, axis, x + 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4), _mm_packus_epi16(words, words));
    }
    for (; x < width; ++x)
        horizontal_pixel_scalar(row, axis, x, out + std::size_t{x} * 4);
}

#endif

bool kernel_supported(Kernel kernel) {
    switch (kernel) {
    case Kernel::Scalar:
        return true;
    case Kernel::Sse2:
#if defined(__x86_64__)
        return true;
#else
        return false;
#endif
    case Kernel::Avx2:
#if defined(__x86_64__)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    std::unreachable();
}

Kernel best_kernel() {
    static const Kernel best = kernel_supported(Kernel::Avx2)   ? Kernel::Avx2
                               : kernel_supported(Kernel::Sse2) ? Kernel::Sse2
                                                                : Kernel::Scalar;
    return best;
}

std::string_view kernel_name(Kernel kernel) {
    switch (kernel) {
    case Kernel::Scalar:
        return "scalar";
    case Kernel::Sse2:
        return "sse2";
    case Kernel::Avx2:
        return "avx2";
    }
    std::unreachable();
}

void resize_into(Kernel kernel, const std::uint8_t* src, std::uint32_t source_width, std::uint32_t source_height,
                 std::uint8_t* dst, std::uint32_t target_width, std::uint32_t target_height) {
    const Axis horizontal = make_axis(source_width, target_width);
    const Axis vertical = make_axis(source_height, target_height);
    std::vector<std::int16_t> row = make_row(source_width, horizontal);
    const std::size_t stride = std::size_t{source_width} * 4;
    const std::size_t values = stride;
    std::vector<const std::uint8_t*> rows(vertical.taps);

    for (std::uint32_t y = 0; y < target_height; ++y) {
        const std::uint32_t count = vertical.count[y];
        for (std::uint32_t k = 0; k < count; ++k)
            rows[k] = src + (std::size_t(vertical.start[y]) + k) * stride;
        const std::int16_t* weights = &vertical.weights[std::size_t{y} * vertical.taps];
        std::uint8_t* out = dst + std::size_t{y} * target_width * 4;
        switch (kernel) {
        case Kernel::Scalar:
            vertical_scalar(rows.data(), weights, count, 0, values, row.data());
            for (std::uint32_t x = 0; x < target_width; ++x)
                horizontal_pixel_scalar(row.data(), horizontal, x, out + std::size_t{x} * 4);
            break;
        case Kernel::Sse2:
#if defined(__x86_64__)
            vertical_sse2(rows.data(), weights, count, values, row.data());
            horizontal_sse2(row.data(), horizontal, target_width, out);
            break;
#endif
        case Kernel::Avx2:
#if defined(__x86_64__)
            vertical_avx2(rows.data(), weights, count, values, row.data());
            horizontal_avx2(row.data(), horizontal, target_width, out);
            break;
#endif
        }
    }
}

} // namespace tarnwick::capture::resize
