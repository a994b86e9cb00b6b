/*
 * Resizes RGBA or BGRX pictures into RGBA, or into two-row YUV bands, with separable fixed-point
 * tent filters, and can hash the output as it is made. make_axis turns a source and target length
 * into per-output tap starts and weights, plus pair and quad tables laid out for pmaddwd;
 * cached_axis keeps the last four per thread. resize_rows makes each output row in two passes,
 * vertical into an int16 intermediate row and then horizontal into bytes, through a RowKernel
 * chosen from scalar, SSE4.1, AVX2 or AVX-512 code. All the kernels use the same rounding and
 * saturation. The AVX2 and AVX-512 kernels also advance a HashCursor over the previous finished
 * row, which row_done re-points after each row.
 */
#include "capture/resize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::capture::resize {

// With Q15 vertical weights the intermediate row holds values shifted left by EXTRA_BITS, and the
// horizontal weights sum to 1 << HORIZONTAL_BITS. Shifting by both brings a sum back to 8-bit
// values, and HORIZONTAL_ROUND, half of that unit, makes the shift round to nearest.
static constexpr int HORIZONTAL_SHIFT = HORIZONTAL_BITS + EXTRA_BITS;
static constexpr std::int32_t HORIZONTAL_ROUND = 1 << (HORIZONTAL_SHIFT - 1);

// The words of finished output rows that the hash has not taken yet.
struct HashCursor {
    std::uint64_t h = 0;
    const std::uint8_t* next = nullptr;
    std::size_t left = 0;

    // Hashes the next 8-byte word into h and steps past it; callers check `left` first.
    void take() {
        h = hash_word(h, next);
        next += 8;
        --left;
    }
    // Takes every word still left, so the same words are hashed whether a kernel took some of them
    // on the way or none.
    void finish() {
        while (left)
            take();
    }
};

// For each output, weighs the source samples around its centre, (i + 0.5) * scale in source
// pixels, with a tent of half-width `support`. The support is the source step when shrinking, so
// every covered sample counts, and 1 when enlarging. Taps are clipped to the source, and
// normalising by their sum renormalises the weights at the edges.
Axis make_axis(std::uint32_t source, std::uint32_t target, int bits) {
    const double scale = static_cast<double>(source) / target;
    const double support = std::max(scale, 1.0);
    const auto last = static_cast<std::int64_t>(source);
    const std::int32_t one = 1 << bits;

    struct Taps {
        std::int64_t start;
        std::vector<std::int32_t> weights;
    };
    std::vector<Taps> all(target);
    std::size_t widest = 1;
    std::vector<double> exact;
    for (std::uint32_t i = 0; i < target; ++i) {
        const double center = (i + 0.5) * scale;
        // E.g. source 4, target 2: scale 2, and output 0 has centre 1.0. Its taps run from 0
        // (floor of -1, clamped) up to 3, weighing 0.75, 0.75 and 0.25.
        const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(center - support)));
        const auto hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(std::ceil(center + support)));
        exact.clear();
        double sum = 0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(j + 0.5 - center) / support);
            exact.push_back(w);
            sum += w;
        }
        // Quantise, then spread the rounding slack over the heaviest taps, one unit each, so the sum
        // is exact. With thousands of small taps the slack outgrows any one tap: piled on a single
        // one it would turn negative.
        std::vector<std::int32_t> q(exact.size());
        std::int32_t total = 0;
        for (std::size_t k = 0; k < exact.size(); ++k) {
            // Continuing with `one` = 32768: 3/7, 3/7 and 1/7 of it round to 14043, 14043 and
            // 4681, a total one short, so the loop below gives that unit to the first heaviest
            // tap, which becomes 14044.
            q[k] = static_cast<std::int32_t>(std::lround(exact[k] / sum * one));
            total += q[k];
        }
        std::vector<std::size_t> heaviest(q.size());
        std::iota(heaviest.begin(), heaviest.end(), std::size_t{0});
        std::stable_sort(heaviest.begin(), heaviest.end(),
                         [&](std::size_t a, std::size_t b) { return q[a] > q[b]; });
        // Walks round-robin over the taps in descending weight, adding a unit while short and
        // removing one while over. It skips zero taps when removing, so no weight goes negative,
        // and stops once the sum is exactly `one`. stable_sort keeps ties in source order, so the
        // result never varies between runs.
        for (std::size_t n = 0; total != one; n = (n + 1) % heaviest.size()) {
            std::int32_t& w = q[heaviest[n]];
            if (total < one) {
                ++w;
                ++total;
            } else if (w > 0) {
                --w;
                --total;
            }
        }
        // Weights are stored as int16. When `one` is 1 << 15, a tap holding all of it (an output
        // fed by a single source sample) would be 32768, so it becomes 32767.
        for (auto& w : q)
            w = std::min(w, std::int32_t{INT16_MAX});
        // Zero taps at the ends cost time and add nothing.
        std::size_t first = 0;
        // The weights sum to `one`, or one less after clamping, so a non-zero weight exists and
        // neither scan runs off the vector.
        while (q[first] == 0)
            ++first;
        std::size_t end = q.size();
        while (q[end - 1] == 0)
            --end;
        all[i] = {lo + static_cast<std::int64_t>(first), {q.begin() + first, q.begin() + end}};
        widest = std::max(widest, end - first);
    }

    Axis axis;
    // Every output gets the same number of slots: the widest count rounded up to even, since the
    // SIMD horizontal passes take taps in pairs. E.g. a widest count of 3 gives 4, and the unused
    // slots weigh 0.
    axis.taps = static_cast<std::uint32_t>((widest + 1) / 2 * 2);
    const std::uint32_t pairs = axis.taps / 2;
    axis.start.resize(target);
    axis.count.resize(target);
    // weights holds `taps` int16 per output, row after row. pairs holds, per two outputs and per
    // tap pair, 16 values: 8 for the even output, then 8 for the odd one. quads holds 32 values
    // per four outputs in the same way. Each run of 8 repeats (w[2p], w[2p + 1]) once per channel,
    // matching R0 R1 G0 G1 B0 B1 A0 A1 after the shuffle.
    axis.weights.assign(std::size_t{target} * axis.taps, 0);
    // Rounding the block counts up gives an odd or partial last group a full block; its unused
    // parts stay zero.
    axis.pairs.assign((std::size_t{target} + 1) / 2 * pairs * 16, 0);
    axis.quads.assign((std::size_t{target} + 3) / 4 * pairs * 32, 0);
    for (std::uint32_t i = 0; i < target; ++i) {
        axis.start[i] = static_cast<std::int32_t>(all[i].start);
        axis.count[i] = static_cast<std::uint32_t>(all[i].weights.size());
        std::int16_t* w = &axis.weights[std::size_t{i} * axis.taps];
        for (std::size_t k = 0; k < all[i].weights.size(); ++k)
            w[k] = static_cast<std::int16_t>(all[i].weights[k]);
        for (std::uint32_t p = 0; p < pairs; ++p) {
            // E.g. output 5 fills the second half of pair block 2 and the second quarter of quad
            // block 1.
            std::int16_t* out = &axis.pairs[(std::size_t{i / 2} * pairs + p) * 16 + (i & 1) * 8];
            std::int16_t* quad = &axis.quads[(std::size_t{i / 4} * pairs + p) * 32 + (i & 3) * 8];
            for (int lane = 0; lane < 4; ++lane) {
                out[lane * 2] = quad[lane * 2] = w[p * 2];
                out[lane * 2 + 1] = quad[lane * 2 + 1] = w[p * 2 + 1];
            }
        }
    }
    return axis;
}

// One vertical tap as the SIMD kernels compute it: the value with 7 extra bits times a Q15 weight,
// rounded (what pmulhrsw gives).
static std::int32_t vertical_tap(std::uint8_t value, std::int16_t weight) {
    return ((std::int32_t{value} << EXTRA_BITS) * weight + (1 << 14)) >> 15;
}

// A full-white column under a wide filter can round up past 32767 (many small taps, each rounded
// up): the sums saturate there, which the horizontal pass clamps to 255. With weights that are
// never negative the partial sums only grow, so saturating per tap equals clamping at the end.
static void vertical_scalar(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                            std::size_t from, std::size_t values, std::int16_t* out) {
    // Starts at `from`, so the SIMD kernels can hand it their tail. E.g. two taps of 16384 on a
    // value of 255 give (32640 * 16384 + 16384) >> 15 = 16320 each, 32640 in all, which is 255 <<
    // 7.
    for (std::size_t i = from; i < values; ++i) {
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < count; ++k)
            acc += vertical_tap(rows[k][i], weights[k]);
        out[i] = static_cast<std::int16_t>(std::min(acc, std::int32_t{INT16_MAX}));
    }
}

// A BGRX source comes out as RGBA: its channels 2, 1, 0 are red, green, blue, and alpha is opaque.
static constexpr int BGRX_CHANNEL[4] = {2, 1, 0, 3};

static void horizontal_pixel_scalar(const std::int16_t* row, const Axis& axis, std::uint32_t x,
                                    std::uint8_t* out, bool bgrx) {
    // Reads `count` pixels from axis.start[x]. Each channel adds value times weight in int32 on
    // top of half a unit, then shifts and clamps to a byte. For BGRX, output channel c reads
    // BGRX_CHANNEL[c], and alpha is set to 255 whatever the fourth byte held.
    const std::int16_t* in = row + std::size_t(axis.start[x]) * 4;
    const std::int16_t* w = &axis.weights[std::size_t{x} * axis.taps];
    for (int c = 0; c < 4; ++c) {
        const int from = bgrx ? BGRX_CHANNEL[c] : c;
        std::int32_t acc = HORIZONTAL_ROUND;
        for (std::uint32_t k = 0; k < axis.count[x]; ++k)
            acc += in[k * 4 + from] * w[k];
        out[c] = static_cast<std::uint8_t>(std::clamp(acc >> HORIZONTAL_SHIFT, 0, 255));
    }
    if (bgrx)
        out[3] = 255;
}

static void horizontal_scalar(const std::int16_t* row, const Axis& axis, std::uint32_t from,
                              std::uint32_t width, std::uint8_t* out, bool bgrx) {
    for (std::uint32_t x = from; x < width; ++x)
        horizontal_pixel_scalar(row, axis, x, out + std::size_t{x} * 4, bgrx);
}

// One output row: its source rows and vertical weights, the intermediate row, the output pixels.
struct RowJob {
    // The `count` source rows that this output row reads, the first at vertical.start[y].
    const std::uint8_t* const* rows;
    const std::int16_t* weights;
    std::uint32_t count;
    // Bytes read per source row: source width * 4, whatever the stride.
    std::size_t values;
    // The int16 intermediate row, with zeroed room past its end.
    std::int16_t* row;
    const Axis& horizontal;
    std::uint32_t width;
    std::uint8_t* out;
    bool bgrx;
};
// Makes one row, hashing the previous one on the way when the kernel does that.
using RowKernel = void (*)(const RowJob&, HashCursor&);

// Does no hashing: the words it leaves are taken by the next row_done's finish, so the hash is the
// same for every kernel.
static void row_scalar(const RowJob& job, HashCursor&) {
    vertical_scalar(job.rows, job.weights, job.count, 0, job.values, job.row);
    horizontal_scalar(job.row, job.horizontal, 0, job.width, job.out, job.bgrx);
}

#if defined(__x86_64__)

// Per 128-bit lane: two pixels' RGBA (16-bit) become R0 R1 G0 G1 B0 B1 A0 A1 for pmaddwd.
#define TW_PAIR_SHUFFLE 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15
// The same from BGRX: B0 B1 G0 G1 R0 R1 X0 X1 become R0 R1 G0 G1 B0 B1 X0 X1.
#define TW_PAIR_SHUFFLE_BGRX 4, 5, 12, 13, 2, 3, 10, 11, 0, 1, 8, 9, 6, 7, 14, 15

// Sixteen bytes as 16-bit values with the extra bits.
__attribute__((target("avx2"), always_inline)) static inline __m256i
load_extra_bits_avx2(const std::uint8_t* p) {
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                             EXTRA_BITS);
}

// TAPS is the number of rows when known at compile time, else 0.
template <std::uint32_t TAPS, bool HASH>
__attribute__((target("avx2"))) static void
vertical_avx2(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t runtime_count,
              std::size_t values, std::int16_t* out, HashCursor& hash_cursor) {
    // The cursor is copied in and written back so it can stay in registers during the loop; each
    // 32-value step hashes at most one word of the previous row.
    HashCursor cursor = hash_cursor;
    const std::uint32_t count = TAPS ? TAPS : runtime_count;
    // Broadcasts of the first eight weights are kept; any tap past eight is broadcast again at
    // each use.
    constexpr std::uint32_t KEPT = 8;
    __m256i w[KEPT];
    for (std::uint32_t k = 0; k < std::min(count, KEPT); ++k)
        w[k] = _mm256_set1_epi16(weights[k]);
    std::size_t i = 0;
    for (; i + 32 <= values; i += 32) {
        __m256i acc0 = _mm256_setzero_si256();
        __m256i acc1 = _mm256_setzero_si256();
        for (std::uint32_t k = 0; k < count; ++k) {
            const __m256i wk = k < KEPT ? w[k] : _mm256_set1_epi16(weights[k]);
            // pmulhrsw computes vertical_tap in each 16-bit lane, and adds_epi16 saturates at
            // 32767, as the scalar clamp does.
            acc0 = _mm256_adds_epi16(acc0, _mm256_mulhrs_epi16(load_extra_bits_avx2(rows[k] + i), wk));
            acc1 = _mm256_adds_epi16(acc1, _mm256_mulhrs_epi16(load_extra_bits_avx2(rows[k] + i + 16), wk));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), acc1);
        if constexpr (HASH)
            if (cursor.left)
                cursor.take();
    }
    // The last values, fewer than 32, go through the scalar code, which rounds the same way.
    vertical_scalar(rows, weights, count, i, values, out);
    hash_cursor = cursor;
}

// Outputs x (low lane) and x + 1 (high lane), four 32-bit channels each, rounded and shifted.
template <std::uint32_t PAIRS>
__attribute__((target("avx2"), always_inline)) static inline __m256i
horizontal_two_avx2(const std::int16_t* row, const std::int32_t* start, const std::int16_t* pairs,
                    std::uint32_t runtime_pairs, std::uint32_t x, __m256i shuffle, __m256i round) {
    const std::uint32_t pair_count = PAIRS ? PAIRS : runtime_pairs;
    // a and b point at the first source pixel of outputs x and x + 1. Each pair step loads two
    // pixels (8 int16) for each, so up to 2 * pairs pixels are read, with weight zero past count;
    // that is why the intermediate row has spare room.
    const std::int16_t* a = row + std::size_t(start[x]) * 4;
    const std::int16_t* b = row + std::size_t(start[x + 1]) * 4;
    const std::int16_t* w = pairs + std::size_t{x / 2} * pair_count * 16;
    __m256i acc = round;
    for (std::uint32_t p = 0; p < pair_count; ++p) {
        __m256i px = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + p * 8)));
        px = _mm256_inserti128_si256(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p * 8)), 1);
        px = _mm256_shuffle_epi8(px, shuffle);
        acc = _mm256_add_epi32(
            acc, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + p * 16))));
    }
    return _mm256_srai_epi32(acc, HORIZONTAL_SHIFT);
}

// PAIRS is the number of tap pairs when known at compile time, else 0.
template <std::uint32_t PAIRS, bool HASH>
__attribute__((target("avx2"))) static void horizontal_avx2(const std::int16_t* row, const Axis& axis,
                                                            std::uint32_t width, std::uint8_t* out, bool bgrx,
                                                            HashCursor& hash_cursor) {
    HashCursor cursor = hash_cursor;
    const __m256i shuffle = bgrx ? _mm256_setr_epi8(TW_PAIR_SHUFFLE_BGRX, TW_PAIR_SHUFFLE_BGRX)
                                 : _mm256_setr_epi8(TW_PAIR_SHUFFLE, TW_PAIR_SHUFFLE);
    // For BGRX the fourth byte of each output pixel is ORed with 0xff, so alpha is 255 whatever
    // the source's X byte held.
    const __m256i alpha = _mm256_set1_epi32(bgrx ? static_cast<int>(0xff000000u) : 0);
    const __m256i round = _mm256_set1_epi32(HORIZONTAL_ROUND);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const std::int32_t* start = axis.start.data();
    const std::int16_t* pairs = axis.pairs.data();
    const std::uint32_t pair_count = axis.taps / 2;
    std::uint32_t x = 0;
    // Eight output pixels per step, hashing up to two words of the previous row per step; the last
    // width % 8 pixels go through the scalar path.
    for (; x + 8 <= width; x += 8) {
        // [x0 x2 | x1 x3] and [x4 x6 | x5 x7] as 16 bits, then bytes, then back in order.
        const __m256i low = _mm256_packs_epi32(
            horizontal_two_avx2<PAIRS>(row, start, pairs, pair_count, x, shuffle, round),
            horizontal_two_avx2<PAIRS>(row, start, pairs, pair_count, x + 2, shuffle, round));
        const __m256i high = _mm256_packs_epi32(
            horizontal_two_avx2<PAIRS>(row, start, pairs, pair_count, x + 4, shuffle, round),
            horizontal_two_avx2<PAIRS>(row, start, pairs, pair_count, x + 6, shuffle, round));
        const __m256i bytes =
            _mm256_or_si256(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4), bytes);
        if constexpr (HASH)
            for (int k = 0; k < 2 && cursor.left; ++k)
                cursor.take();
    }
    horizontal_scalar(row, axis, x, width, out, bgrx);
    hash_cursor = cursor;
}

// Calls body.template operator()<N>() with N = value when value is one of WIDTHS, else with N = 0
// (the width read at run time): the common filter widths get their loops unrolled at compile time.
template <std::uint32_t... WIDTHS, typename Body>
static void unrolled(std::uint32_t value, const Body& body) {
    // The fold stops at the first matching width. E.g. with widths 1 to 6, a count of 4 runs
    // body<4>, while a count of 9 matches none and runs body<0>, which reads the count at run
    // time.
    if (!((value == WIDTHS && (body.template operator()<WIDTHS>(), true)) || ...))
        body.template operator()<0>();
}

template <bool HASH> static void row_avx2(const RowJob& job, HashCursor& cursor) {
    // Vertical counts 1 to 6 and horizontal pair counts 1 to 4 become compile-time constants. One
    // cursor runs through both passes, so a row's hashing is spread over both.
    unrolled<1, 2, 3, 4, 5, 6>(job.count, [&]<std::uint32_t TAPS> {
        vertical_avx2<TAPS, HASH>(job.rows, job.weights, job.count, job.values, job.row, cursor);
    });
    unrolled<1, 2, 3, 4>(job.horizontal.taps / 2, [&]<std::uint32_t PAIRS> {
        horizontal_avx2<PAIRS, HASH>(job.row, job.horizontal, job.width, job.out, job.bgrx, cursor);
    });
}

#define TW_AVX512 "avx512f,avx512bw,avx512vl,avx2"
// g++ 12's AVX-512 headers start some results from a deliberately undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <std::uint32_t TAPS, bool HASH>
__attribute__((target(TW_AVX512))) static void
vertical_avx512(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t runtime_count,
                std::size_t values, std::int16_t* out, HashCursor& hash_cursor) {
    HashCursor cursor = hash_cursor;
    const std::uint32_t count = TAPS ? TAPS : runtime_count;
    constexpr std::uint32_t KEPT = 8;
    __m512i w[KEPT];
    for (std::uint32_t k = 0; k < std::min(count, KEPT); ++k)
        w[k] = _mm512_set1_epi16(weights[k]);
    std::size_t i = 0;
    // Sixty-four values per step, hashing up to three words of the previous row per step.
    for (; i + 64 <= values; i += 64) {
        __m512i acc0 = _mm512_setzero_si512();
        __m512i acc1 = _mm512_setzero_si512();
        for (std::uint32_t k = 0; k < count; ++k) {
            const __m512i wk = k < KEPT ? w[k] : _mm512_set1_epi16(weights[k]);
            const __m512i a0 = _mm512_slli_epi16(
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i))),
                EXTRA_BITS);
            const __m512i a1 = _mm512_slli_epi16(
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i + 32))),
                EXTRA_BITS);
            acc0 = _mm512_adds_epi16(acc0, _mm512_mulhrs_epi16(a0, wk));
            acc1 = _mm512_adds_epi16(acc1, _mm512_mulhrs_epi16(a1, wk));
        }
        _mm512_storeu_si512(out + i, acc0);
        _mm512_storeu_si512(out + i + 32, acc1);
        if constexpr (HASH)
            for (int k = 0; k < 3 && cursor.left; ++k)
                cursor.take();
    }
    vertical_scalar(rows, weights, count, i, values, out);
    hash_cursor = cursor;
}

// Outputs x .. x + 3, one per 128-bit lane, four 32-bit channels each, rounded and shifted.
template <std::uint32_t PAIRS>
__attribute__((target(TW_AVX512), always_inline)) static inline __m512i
horizontal_four_avx512(const std::int16_t* row, const std::int32_t* start, const std::int16_t* quads,
                       std::uint32_t runtime_pairs, std::uint32_t x, __m512i shuffle, __m512i round) {
    const std::uint32_t pair_count = PAIRS ? PAIRS : runtime_pairs;
    const std::int16_t* p0 = row + std::size_t(start[x]) * 4;
    const std::int16_t* p1 = row + std::size_t(start[x + 1]) * 4;
    const std::int16_t* p2 = row + std::size_t(start[x + 2]) * 4;
    const std::int16_t* p3 = row + std::size_t(start[x + 3]) * 4;
    const std::int16_t* w = quads + std::size_t{x / 4} * pair_count * 32;
    __m512i acc = round;
    for (std::uint32_t p = 0; p < pair_count; ++p) {
        __m512i px = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + p * 8)));
        px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + p * 8)), 1);
        px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + p * 8)), 2);
        px = _mm512_inserti32x4(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + p * 8)), 3);
        px = _mm512_shuffle_epi8(px, shuffle);
        acc = _mm512_add_epi32(acc, _mm512_madd_epi16(px, _mm512_loadu_si512(w + p * 32)));
    }
    return _mm512_srai_epi32(acc, HORIZONTAL_SHIFT);
}

template <std::uint32_t PAIRS, bool HASH>
__attribute__((target(TW_AVX512))) static void horizontal_avx512(const std::int16_t* row, const Axis& axis,
                                                                 std::uint32_t width, std::uint8_t* out,
                                                                 bool bgrx, HashCursor& hash_cursor) {
    HashCursor cursor = hash_cursor;
    const __m512i shuffle =
        _mm512_broadcast_i32x4(bgrx ? _mm_setr_epi8(TW_PAIR_SHUFFLE_BGRX) : _mm_setr_epi8(TW_PAIR_SHUFFLE));
    const __m512i alpha = _mm512_set1_epi32(bgrx ? static_cast<int>(0xff000000u) : 0);
    const __m512i round = _mm512_set1_epi32(HORIZONTAL_ROUND);
    // After the packs, lane l holds pixels l, 4 + l, 8 + l, 12 + l: put them back in order.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const std::int32_t* start = axis.start.data();
    const std::int16_t* quads = axis.quads.data();
    const std::uint32_t pair_count = axis.taps / 2;
    std::uint32_t x = 0;
    // Sixteen output pixels per step, hashing up to four words per step; the rest of the row goes
    // through the scalar path.
    for (; x + 16 <= width; x += 16) {
        const __m512i s0 = horizontal_four_avx512<PAIRS>(row, start, quads, pair_count, x, shuffle, round);
        const __m512i s1 =
            horizontal_four_avx512<PAIRS>(row, start, quads, pair_count, x + 4, shuffle, round);
        const __m512i s2 =
            horizontal_four_avx512<PAIRS>(row, start, quads, pair_count, x + 8, shuffle, round);
        const __m512i s3 =
            horizontal_four_avx512<PAIRS>(row, start, quads, pair_count, x + 12, shuffle, round);
        const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(s0, s1), _mm512_packs_epi32(s2, s3));
        _mm512_storeu_si512(out + std::size_t{x} * 4,
                            _mm512_or_si512(_mm512_permutexvar_epi32(order, bytes), alpha));
        if constexpr (HASH)
            for (int k = 0; k < 4 && cursor.left; ++k)
                cursor.take();
    }
    horizontal_scalar(row, axis, x, width, out, bgrx);
    hash_cursor = cursor;
}

template <bool HASH> static void row_avx512(const RowJob& job, HashCursor& cursor) {
    // Unlike AVX2, a vertical count of 1 is not unrolled here: it runs the loop with the count
    // read at run time.
    unrolled<2, 3, 4, 5, 6>(job.count, [&]<std::uint32_t TAPS> {
        vertical_avx512<TAPS, HASH>(job.rows, job.weights, job.count, job.values, job.row, cursor);
    });
    unrolled<1, 2, 3>(job.horizontal.taps / 2, [&]<std::uint32_t PAIRS> {
        horizontal_avx512<PAIRS, HASH>(job.row, job.horizontal, job.width, job.out, job.bgrx, cursor);
    });
}

#pragma GCC diagnostic pop
#undef TW_AVX512

__attribute__((target("sse4.1,ssse3"))) static void vertical_sse41(const std::uint8_t* const* rows,
                                                                   const std::int16_t* weights,
                                                                   std::uint32_t count, std::size_t values,
                                                                   std::int16_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= values; i += 16) {
        __m128i acc0 = _mm_setzero_si128();
        __m128i acc1 = _mm_setzero_si128();
        for (std::uint32_t k = 0; k < count; ++k) {
            const __m128i wk = _mm_set1_epi16(weights[k]);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i lo = _mm_slli_epi16(_mm_cvtepu8_epi16(a), EXTRA_BITS);
            // The upper 8 bytes are shifted down so that pmovzxbw widens them as well.
            const __m128i hi = _mm_slli_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(a, 8)), EXTRA_BITS);
            acc0 = _mm_adds_epi16(acc0, _mm_mulhrs_epi16(lo, wk));
            acc1 = _mm_adds_epi16(acc1, _mm_mulhrs_epi16(hi, wk));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), acc1);
    }
    vertical_scalar(rows, weights, count, i, values, out);
}

__attribute__((target("sse4.1,ssse3"), always_inline)) static inline __m128i
horizontal_one_sse41(const std::int16_t* row, const Axis& axis, std::uint32_t x, __m128i shuffle) {
    const std::int16_t* in = row + std::size_t(axis.start[x]) * 4;
    const std::uint32_t pair_count = axis.taps / 2;
    // Uses the pair table built for AVX2: output x's weights are half x & 1 of block x / 2, eight
    // values that already hold each tap pair once per channel.
    const std::int16_t* w = axis.pairs.data() + std::size_t{x / 2} * pair_count * 16 + (x & 1) * 8;
    __m128i acc = _mm_set1_epi32(HORIZONTAL_ROUND);
    for (std::uint32_t p = 0; p < pair_count; ++p) {
        const __m128i px =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p * 8)), shuffle);
        acc = _mm_add_epi32(
            acc, _mm_madd_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + p * 16))));
    }
    return _mm_srai_epi32(acc, HORIZONTAL_SHIFT);
}

__attribute__((target("sse4.1,ssse3"))) static void horizontal_sse41(const std::int16_t* row,
                                                                     const Axis& axis, std::uint32_t width,
                                                                     std::uint8_t* out, bool bgrx) {
    const __m128i shuffle = bgrx ? _mm_setr_epi8(TW_PAIR_SHUFFLE_BGRX) : _mm_setr_epi8(TW_PAIR_SHUFFLE);
    const __m128i alpha = _mm_set1_epi32(bgrx ? static_cast<int>(0xff000000u) : 0);
    std::uint32_t x = 0;
    // Two pixels per step: their 32-bit channels pack to 16 bits, then to bytes saturated to
    // 0..255, and the low 8 bytes, two pixels, are stored.
    for (; x + 2 <= width; x += 2) {
        const __m128i words = _mm_packs_epi32(horizontal_one_sse41(row, axis, x, shuffle),
                                              horizontal_one_sse41(row, axis, x + 1, shuffle));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4),
                         _mm_or_si128(_mm_packus_epi16(words, words), alpha));
    }
    horizontal_scalar(row, axis, x, width, out, bgrx);
}

static void row_sse41(const RowJob& job, HashCursor&) {
    vertical_sse41(job.rows, job.weights, job.count, job.values, job.row);
    horizontal_sse41(job.row, job.horizontal, job.width, job.out, job.bgrx);
}

#undef TW_PAIR_SHUFFLE
#undef TW_PAIR_SHUFFLE_BGRX

#endif

// Colour conversion in Q15 and 2 x 2 chroma from the sum of its four pixels (Q17 after the sum).
static constexpr std::int32_t Y_R = 9798, Y_G = 19235, Y_B = 3735; // sums to 1 << 15
// In both rows the negative coefficients sum to -16384 and the positive ones to 16384. Over four
// pixels the lowest sum is therefore -16384 * 1020, which after rounding still gives 1, so only
// the top needs a clamp.
static constexpr std::int32_t CB_R = -5529, CB_G = -10855, CB_B = 16384;
static constexpr std::int32_t CR_R = 16384, CR_G = -13720, CR_B = -2664;
// 128 << 17 centres chroma at 128 in the Q17 sum, and 1 << 16 is half a unit for rounding; e.g. a
// grey block of four pixels of 100 gives Cb = CHROMA_ROUND >> 17 = 128.
static constexpr std::int32_t CHROMA_ROUND = (128 << 17) + (1 << 16);

static std::uint8_t luma(const std::uint8_t* px) {
    // Y_R + Y_G + Y_B is 1 << 15, so white stays 255: (32768 * 255 + 16384) >> 15 = 255.
    return static_cast<std::uint8_t>((Y_R * px[0] + Y_G * px[1] + Y_B * px[2] + (1 << 14)) >> 15);
}

static std::uint8_t chroma(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t cr, std::int32_t cg,
                           std::int32_t cb) {
    // Pure blue over a whole block gives Cb = (16384 * 1020 + CHROMA_ROUND) >> 17 = 256, which the
    // min turns into 255.
    return static_cast<std::uint8_t>(std::min((cr * r + cg * g + cb * b + CHROMA_ROUND) >> 17, 255));
}

static void yuv_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from,
                       std::uint32_t width, std::uint8_t* band) {
    // A band holds two output rows: Y of the first row (width bytes), Cb (width / 2), Y of the
    // second row, then Cr. E.g. width 640 puts them at 0, 640, 960 and 1600 in a band of 1920
    // bytes.
    std::uint8_t* y0 = band;
    std::uint8_t* cb = band + width;
    std::uint8_t* y1 = band + std::size_t{width} * 3 / 2;
    std::uint8_t* cr = band + std::size_t{width} * 5 / 2;
    // Two columns per step: four luma values, plus one Cb and one Cr from the channels summed over
    // the 2 x 2 block.
    for (std::uint32_t x = from; x < width; x += 2) {
        const std::uint8_t* a = row0 + std::size_t{x} * 4;
        const std::uint8_t* b = row1 + std::size_t{x} * 4;
        y0[x] = luma(a), y0[x + 1] = luma(a + 4), y1[x] = luma(b), y1[x + 1] = luma(b + 4);
        const std::int32_t r = a[0] + a[4] + b[0] + b[4], g = a[1] + a[5] + b[1] + b[5],
                           bl = a[2] + a[6] + b[2] + b[6];
        cb[x / 2] = chroma(r, g, bl, CB_R, CB_G, CB_B);
        cr[x / 2] = chroma(r, g, bl, CR_R, CR_G, CR_B);
    }
}

#if defined(__x86_64__)

// Two 16-bit coefficients in one 32-bit lane, `low` first, for pmaddwd.
static constexpr std::int32_t pair16(std::int32_t low, std::int32_t high) {
    // Only the low coefficient's 16 bits are kept, so a negative value does not spread its sign
    // into the high half.
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                     static_cast<std::uint16_t>(low));
}

// Eight RGBA pixels as 16-bit pairs: (R, B) and (G, A) per 32-bit lane.
struct Split {
    __m256i rb, ga;
};

__attribute__((target("avx2"), always_inline)) static inline Split split_avx2(const std::uint8_t* p) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i low = _mm256_set1_epi32(0x00ff00ff);
    // In little-endian RGBA, masking with 0x00ff00ff keeps R and B, and shifting by 8 first keeps
    // G and A, one byte per 16-bit half.
    return {_mm256_and_si256(px, low), _mm256_and_si256(_mm256_srli_epi32(px, 8), low)};
}

__attribute__((target("avx2"), always_inline)) static inline __m256i luma_avx2(Split s, __m256i rb,
                                                                               __m256i ga) {
    // pmaddwd against (Y_R, Y_B) and (Y_G, 0) gives R * Y_R + B * Y_B and G * Y_G per pixel, with
    // alpha weighing 0.
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.rb, rb), _mm256_madd_epi16(s.ga, ga));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 14)), 15);
}

// 32 values of int32 in four registers, in order, to 32 bytes.
__attribute__((target("avx2"), always_inline)) static inline __m256i pack_bytes_avx2(__m256i a, __m256i b,
                                                                                     __m256i c, __m256i d) {
    // packs and packus work within 128-bit lanes; each 0xd8 permute reorders the 64-bit quarters
    // as 0, 2, 1, 3, so the bytes come out as a, b, c, d in order.
    const __m256i ab = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    const __m256i cd = _mm256_permute4x64_epi64(_mm256_packs_epi32(c, d), 0xd8);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(ab, cd), 0xd8);
}

// Chroma of the 2 x 2 blocks of 16 pixels of both rows (a, b: pixels 0-7, c, d: 8-15), in order.
__attribute__((target("avx2"), always_inline)) static inline __m256i
chroma_avx2(__m256i rb_lo, __m256i ga_lo, __m256i rb_hi, __m256i ga_hi, __m256i crb, __m256i cga) {
    // Adding neighbouring 32-bit lanes adds both 16-bit halves at once: no sum reaches 16 bits.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    // hadd within lanes leaves the blocks as 0 1 4 5 | 2 3 6 7, and `order` puts them back as 0 to
    // 7. The madd that follows sees sums of at most 1020 per half.
    const __m256i rb = _mm256_hadd_epi32(rb_lo, rb_hi);
    const __m256i ga = _mm256_hadd_epi32(ga_lo, ga_hi);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rb, crb), _mm256_madd_epi16(ga, cga));
    return _mm256_permutevar8x32_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(CHROMA_ROUND)), 17), order);
}

__attribute__((target("avx2"))) static void yuv_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                     std::uint32_t width, std::uint8_t* band) {
    const __m256i y_rb = _mm256_set1_epi32(pair16(Y_R, Y_B)), y_ga = _mm256_set1_epi32(pair16(Y_G, 0));
    const __m256i cb_rb = _mm256_set1_epi32(pair16(CB_R, CB_B)), cb_ga = _mm256_set1_epi32(pair16(CB_G, 0));
    const __m256i cr_rb = _mm256_set1_epi32(pair16(CR_R, CR_B)), cr_ga = _mm256_set1_epi32(pair16(CR_G, 0));
    std::uint8_t* y0 = band;
    std::uint8_t* cb = band + width;
    std::uint8_t* y1 = band + std::size_t{width} * 3 / 2;
    std::uint8_t* cr = band + std::size_t{width} * 5 / 2;
    std::uint32_t x = 0;
    // Thirty-two pixels of both rows per step: 32 luma bytes per row, 16 Cb and 16 Cr. A width
    // that is not a multiple of 32 ends in yuv_scalar from x.
    for (; x + 32 <= width; x += 32) {
        Split a[4], b[4];
        __m256i ya[4], yb[4];
        for (int k = 0; k < 4; ++k) {
            a[k] = split_avx2(row0 + (std::size_t{x} + k * 8) * 4);
            b[k] = split_avx2(row1 + (std::size_t{x} + k * 8) * 4);
            ya[k] = luma_avx2(a[k], y_rb, y_ga);
            yb[k] = luma_avx2(b[k], y_rb, y_ga);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack_bytes_avx2(ya[0], ya[1], ya[2], ya[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack_bytes_avx2(yb[0], yb[1], yb[2], yb[3]));
        __m256i rb[4], ga[4];
        for (int k = 0; k < 4; ++k) {
            // Summing the two rows in 16 bits cannot carry: each half is at most 510.
            rb[k] = _mm256_add_epi16(a[k].rb, b[k].rb);
            ga[k] = _mm256_add_epi16(a[k].ga, b[k].ga);
        }
        const __m256i cb_lo = chroma_avx2(rb[0], ga[0], rb[1], ga[1], cb_rb, cb_ga);
        const __m256i cb_hi = chroma_avx2(rb[2], ga[2], rb[3], ga[3], cb_rb, cb_ga);
        const __m256i cr_lo = chroma_avx2(rb[0], ga[0], rb[1], ga[1], cr_rb, cr_ga);
        const __m256i cr_hi = chroma_avx2(rb[2], ga[2], rb[3], ga[3], cr_rb, cr_ga);
        // Cb 0-15 then Cr 0-15.
        const __m256i both = pack_bytes_avx2(cb_lo, cb_hi, cr_lo, cr_hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x / 2), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x / 2), _mm256_extracti128_si256(both, 1));
    }
    yuv_scalar(row0, row1, x, width, band);
}

#endif

void rgba_rows_to_yuv(Kernel kernel, const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                      std::uint8_t* band) {
#if defined(__x86_64__)
    // The AVX2 conversion serves both the Avx2 and the Avx512 kernels when the CPU has AVX2;
    // Scalar and Sse41 use the scalar code.
    if (kernel != Kernel::Scalar && kernel != Kernel::Sse41 && kernel_supported(Kernel::Avx2))
        return yuv_avx2(row0, row1, width, band);
#endif
    yuv_scalar(row0, row1, 0, width, band);
}

bool kernel_supported(Kernel kernel) {
    switch (kernel) {
    case Kernel::Scalar:
        return true;
    case Kernel::Sse41:
#if defined(__x86_64__)
        // Checked on the running CPU, not at build time: the SIMD functions carry target
        // attributes and must only run where this returns true.
        return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
#else
        return false;
#endif
    case Kernel::Avx2:
#if defined(__x86_64__)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    case Kernel::Avx512:
#if defined(__x86_64__)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
#else
        return false;
#endif
    }
    std::unreachable();
}

Kernel best_kernel() {
    // Picked once per process, trying the widest vector unit first.
    static const Kernel best = kernel_supported(Kernel::Avx512)  ? Kernel::Avx512
                               : kernel_supported(Kernel::Avx2)  ? Kernel::Avx2
                               : kernel_supported(Kernel::Sse41) ? Kernel::Sse41
                                                                 : Kernel::Scalar;
    return best;
}

std::string_view kernel_name(Kernel kernel) {
    switch (kernel) {
    case Kernel::Scalar:
        return "scalar";
    case Kernel::Sse41:
        return "sse4.1";
    case Kernel::Avx2:
        return "avx2";
    case Kernel::Avx512:
        return "avx512";
    }
    std::unreachable();
}

// hash_rows picks the instantiation that hashes on the way; only AVX2 and AVX-512 have one.
static RowKernel row_kernel(Kernel kernel, bool hash_rows) {
    switch (kernel) {
#if defined(__x86_64__)
    case Kernel::Sse41:
        return row_sse41;
    case Kernel::Avx2:
        return hash_rows ? row_avx2<true> : row_avx2<false>;
    case Kernel::Avx512:
        return hash_rows ? row_avx512<true> : row_avx512<false>;
#endif
    // Scalar itself, and on builds that are not x86-64 every kind.
    default:
        return row_scalar;
    }
}

// The axes of the last few sizes each thread resized: an encoder resizes the same way every frame.
static std::shared_ptr<const Axis> cached_axis(std::uint32_t source, std::uint32_t target, int bits) {
    struct Entry {
        std::uint32_t source = 0, target = 0;
        int bits = 0;
        std::shared_ptr<const Axis> axis;
    };
    // Kept per thread, so no lock is needed. The four slots are replaced round-robin, so a fifth
    // distinct size overwrites the oldest insert. The shared_ptr keeps an axis alive for its
    // caller even after its slot is reused.
    thread_local std::array<Entry, 4> cache;
    thread_local std::size_t next_slot = 0;
    for (const auto& entry : cache)
        if (entry.axis && entry.source == source && entry.target == target && entry.bits == bits)
            return entry.axis;
    auto axis = std::make_shared<const Axis>(make_axis(source, target, bits));
    cache[next_slot] = {source, target, bits, axis};
    next_slot = (next_slot + 1) % cache.size();
    return axis;
}

void resize_into(Kernel kernel, const std::uint8_t* src, std::uint32_t source_width,
                 std::uint32_t source_height, std::uint8_t* dst, std::uint32_t target_width,
                 std::uint32_t target_height, std::uint64_t* hash) {
    // Wraps tightly packed RGBA as a Source whose stride is width * 4.
    resize_into(kernel,
                Source{src, source_width, source_height, std::size_t{source_width} * 4, PixelOrder::Rgba},
                dst, target_width, target_height, hash);
}

// The rows of the resized picture, each made into `row_out(y)` and handed to `row_done(y, cursor)`,
// which may point the hash cursor at bytes to hash while the next rows are made.
template <typename RowOut, typename RowDone>
static void resize_rows(Kernel kernel, const Source& source, std::uint32_t target_width,
                        std::uint32_t target_height, bool hash_rows, HashCursor& cursor, RowOut&& row_out,
                        RowDone&& row_done) {
    // An unsupported kernel falls back to scalar rather than run instructions the CPU lacks.
    if (!kernel_supported(kernel))
        kernel = Kernel::Scalar;
    const auto horizontal_ptr = cached_axis(source.width, target_width, HORIZONTAL_BITS);
    const auto vertical_ptr = cached_axis(source.height, target_height, VERTICAL_BITS);
    const Axis& horizontal = *horizontal_ptr;
    const Axis& vertical = *vertical_ptr;
    // One intermediate row, with room past its end for the widest horizontal read (kept zero).
    std::vector<std::int16_t> row((std::size_t{source.width} + horizontal.taps + 4) * 4, 0);
    // The vertical pass reads width * 4 bytes of each source row and skips the rest of the stride.
    const std::size_t values = std::size_t{source.width} * 4;
    std::vector<const std::uint8_t*> rows(vertical.taps);
    const bool bgrx = source.order == PixelOrder::Bgrx;
    const RowKernel make_row = row_kernel(kernel, hash_rows);
    for (std::uint32_t y = 0; y < target_height; ++y) {
        const std::uint32_t count = vertical.count[y];
        for (std::uint32_t k = 0; k < count; ++k)
            rows[k] = source.pixels + (std::size_t(vertical.start[y]) + k) * source.stride;
        const std::int16_t* weights = &vertical.weights[std::size_t{y} * vertical.taps];
        make_row(
            {rows.data(), weights, count, values, row.data(), horizontal, target_width, row_out(y), bgrx},
            cursor);
        // row_done runs only after the row is fully written, so the cursor it sets points only at
        // finished bytes.
        row_done(y, cursor);
    }
}

// Hashes what the cursor has left, or all of `bytes` when the rows did not, and the tail bytes.
static std::uint64_t finish_hash(HashCursor& cursor, bool hashed_rows, const std::uint8_t* bytes,
                                 std::size_t total) {
    if (!hashed_rows) {
        // When no rows were hashed on the way, the cursor takes every whole word of the output
        // from its start.
        cursor.next = bytes;
        cursor.left = total / 8;
    }
    cursor.finish();
    // Bytes after the last whole word, without rotation.
    std::uint64_t h = cursor.h;
    for (std::size_t i = total / 8 * 8; i < total; ++i)
        h = (h ^ bytes[i]) * FNV_PRIME;
    return h;
}

void resize_into(Kernel kernel, const Source& source, std::uint8_t* dst, std::uint32_t target_width,
                 std::uint32_t target_height, std::uint64_t* hash) {
    const std::size_t out_stride = std::size_t{target_width} * 4;
    // The seed depends only on the target size; with no hash pointer the cursor is never used.
    HashCursor cursor{hash ? hash_seed(target_width, target_height) : 0};
    // Rows of whole words hash row by row; otherwise words straddle rows and the hash runs after.
    const bool hash_rows = hash && out_stride % 8 == 0;
    resize_rows(
        kernel, source, target_width, target_height, hash_rows, cursor,
        [&](std::uint32_t y) { return dst + std::size_t{y} * out_stride; },
        [&](std::uint32_t y, HashCursor& c) {
            if (!hash_rows)
                return;
            // Finishes the previous row, then points the cursor at the row just made, for the next
            // row's kernels to hash.
            c.finish();
            c.next = dst + std::size_t{y} * out_stride;
            c.left = out_stride / 8;
        });
    // Either way, the same words of dst are hashed in the same order, since the rows lie back to
    // back.
    if (hash)
        *hash = finish_hash(cursor, hash_rows, dst, out_stride * target_height);
}

void resize_into_yuv(Kernel kernel, const Source& source, std::uint8_t* dst, std::uint32_t target_width,
                     std::uint32_t target_height, std::uint64_t* hash) {
    const YuvPlanes planes{target_width, target_height};
    const std::size_t band = std::size_t{target_width} * 3;
    const std::size_t rgba_row = std::size_t{target_width} * 4;
    // Two RGBA rows, small enough to stay in the first-level cache until they are converted.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(rgba_row * 2);
    HashCursor cursor{hash ? hash_seed(target_width, target_height) : 0};
    // band % 8 == 0 needs a width that is a multiple of 8: 640 gives 1920 bytes, 240 words, while
    // 636 gives 1908, and hashing then waits for the end.
    const bool hash_rows = hash && band % 8 == 0;
    resize_rows(
        kernel, source, target_width, target_height, hash_rows, cursor,
        [&](std::uint32_t y) { return scratch.data() + (y & 1) * rgba_row; },
        [&](std::uint32_t y, HashCursor& c) {
            // An even row lands in the first scratch row and waits; the odd row completes the
            // pair, which becomes band y / 2.
            if (!(y & 1))
                return;
            std::uint8_t* out = dst + (y / 2) * band;
            rgba_rows_to_yuv(kernel, scratch.data(), scratch.data() + rgba_row, target_width, out);
            if (!hash_rows)
                return;
            // The band's words are hashed while the next two rows are made.
            c.finish();
            c.next = out;
            c.left = band / 8;
        });
    if (hash)
        *hash = finish_hash(cursor, hash_rows, dst, planes.bytes());
}

} // namespace tarnwick::capture::resize
