// The encoder's work per frame and its building blocks, plus the resize candidates that were
// weighed against each other (each reports its largest error against the exact filter).
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pixman.h>
#include <random>
#include <thread>
#include <time.h>
#include <turbojpeg.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "capture/frames.h"
#include "capture/resize.h"
#include "capture/stream_encoder.h"
#include "screen_content.h"

using namespace tarnwick::capture;
using tarnwick::bench::make_screen;

namespace {

// Two screens that differ, so every frame counts as changed.
const std::vector<Picture>& screens(std::uint32_t w, std::uint32_t h) {
    // The cache is static and keyed by size, so each size's pair of screens is built once per
    // process and shared by every benchmark that asks for it. std::map never moves its nodes on
    // insert, so a returned reference stays valid when other sizes are added later.
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Picture>> cache;
    auto& entry = cache[{w, h}];
    // operator[] default-inserts an empty vector, so an empty entry means this size has not been
    // built yet.
    if (entry.empty())
        entry = {make_screen(w, h, 1), make_screen(w, h, 2)};
    return entry;
}

// The filter in double precision, separably.
std::vector<std::uint8_t> exact_resize(const Picture& src, std::uint32_t dw, std::uint32_t dh) {
    // For each target index, axis lists the source indices and weights of a tent filter. Its
    // half-width is the scale factor when shrinking and 1 when enlarging. Example for 1920 to
    // 1280: scale and support are both 1.5, and target 0 has its centre at 0.75. The window is j =
    // 0..2. Weights are 1 - 0.25/1.5 = 0.833 for j=0, 0.5 for j=1, and negative for j=2, which is
    // dropped. After normalising they become 0.625 and 0.375.
    auto axis = [](std::uint32_t source, std::uint32_t target) {
        const double scale = double(source) / target, support = std::max(scale, 1.0);
        std::vector<std::vector<std::pair<std::uint32_t, double>>> taps(target);
        for (std::uint32_t i = 0; i < target; ++i) {
            // Pixel centres sit at half-integers, so target pixel i maps to (i + 0.5) * scale in
            // source coordinates.
            const double center = (i + 0.5) * scale;
            double sum = 0;
            // The window is clamped to the source, so edge pixels get fewer taps. The
            // normalisation below still makes their weights add up to 1.
            const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
            const auto hi = static_cast<std::uint32_t>(std::min<double>(source, std::ceil(center + support)));
            for (std::uint32_t j = lo; j < hi; ++j)
                if (double wt = 1.0 - std::abs(j + 0.5 - center) / support; wt > 0) {
                    taps[i].emplace_back(j, wt);
                    sum += wt;
                }
            // Dividing by the sum makes the weights add up to 1, so a flat area keeps its exact
            // value.
            for (auto& t : taps[i])
                t.second /= sum;
        }
        return taps;
    };
    // The vertical pass runs first and writes dh rows at full source width, kept as doubles. This
    // way the result is rounded only once, at the very end.
    const auto ax = axis(src.width, dw), ay = axis(src.height, dh);
    std::vector<double> rows(std::size_t{src.width} * dh * 4);
    for (std::uint32_t y = 0; y < dh; ++y)
        for (std::size_t i = 0; i < std::size_t{src.width} * 4; ++i) {
            double v = 0;
            for (auto [j, wt] : ay[y])
                v += src.rgba[std::size_t{j} * src.width * 4 + i] * wt;
            rows[std::size_t{y} * src.width * 4 + i] = v;
        }
    // The horizontal pass reads the unrounded intermediate rows and writes the final bytes.
    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    for (std::uint32_t y = 0; y < dh; ++y)
        for (std::uint32_t x = 0; x < dw; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (auto [i, wt] : ax[x])
                    v += rows[(std::size_t{y} * src.width + i) * 4 + c] * wt;
                // Clamping to 0..255 before rounding keeps the narrowing cast inside the byte
                // range.
                out[(std::size_t{y} * dw + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
            }
    return out;
}

// This is the largest absolute difference over all bytes, channels included. b must hold at least
// as many bytes as a.
int max_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// This is the mean absolute difference per byte, across all four channels.
double mean_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// The exact filter is slow in double precision, so each source and target size pair is computed
// once and cached. It always uses frame 0, the same frame run_resize compares against.
const std::vector<std::uint8_t>& exact_of(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                                          std::uint32_t dh) {
    static std::map<std::array<std::uint32_t, 4>, std::vector<std::uint8_t>> cache;
    auto& entry = cache[{sw, sh, dw, dh}];
    if (entry.empty())
        entry = exact_resize(screens(sw, sh)[0], dw, dh);
    return entry;
}

using ResizeFn = std::function<void(const Picture&, std::uint8_t*, std::uint32_t, std::uint32_t)>;

// The four arguments are source width and height, then target width and height. One untimed call
// on frame 0 sets the error counters. After that, the timed loop alternates between the two
// frames.
void run_resize(benchmark::State& state, const ResizeFn& resize) {
    const auto sw = static_cast<std::uint32_t>(state.range(0)),
               sh = static_cast<std::uint32_t>(state.range(1));
    const auto dw = static_cast<std::uint32_t>(state.range(2)),
               dh = static_cast<std::uint32_t>(state.range(3));
    const auto& frames = screens(sw, sh);
    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    // This call also happens before timing starts, so one-time setup such as swscale's cached
    // context is not counted in the first iteration.
    resize(frames[0], out.data(), dw, dh);
    const auto& exact = exact_of(sw, sh, dw, dh);
    state.counters["max_err"] = max_error(out, exact);
    state.counters["mean_err"] = mean_error(out, exact);
    std::size_t n = 0;
    for (auto _ : state) {
        // n++ & 1 gives 0, 1, 0, 1, and so on, so consecutive iterations resize different content.
        resize(frames[n++ & 1], out.data(), dw, dh);
        benchmark::DoNotOptimize(out.data());
    }
}

// Kernels that this CPU cannot run are reported as skipped instead of being timed. SkipWithError
// returns void, so its call can be returned directly.
void ours(benchmark::State& state, resize::Kernel kernel) {
    if (!resize::kernel_supported(kernel))
        return state.SkipWithError("kernel not supported here");
    run_resize(state, [kernel](const Picture& p, std::uint8_t* out, std::uint32_t dw, std::uint32_t dh) {
        resize::resize_into(kernel, p.rgba.data(), p.width, p.height, out, dw, dh);
    });
}

// The lambda captures context by reference, so it persists across calls. sws_getCachedContext
// returns the same context while the parameters match, so only the first call allocates one. It is
// freed once, after the loop.
void swscale(benchmark::State& state, int flags) {
    SwsContext* context = nullptr;
    run_resize(state, [&](const Picture& p, std::uint8_t* out, std::uint32_t dw, std::uint32_t dh) {
        context = sws_getCachedContext(context, int(p.width), int(p.height), AV_PIX_FMT_RGBA, int(dw),
                                       int(dh), AV_PIX_FMT_RGBA, flags, nullptr, nullptr, nullptr);
        // RGBA is a single packed plane, so there is one pointer and one stride per side, each
        // stride being width * 4 bytes.
        const std::uint8_t* src[1] = {p.rgba.data()};
        const int src_stride[1] = {int(p.width * 4)};
        std::uint8_t* dst[1] = {out};
        const int dst_stride[1] = {int(dw * 4)};
        sws_scale(context, src, src_stride, 0, int(p.height), dst, dst_stride);
    });
    sws_freeContext(context);
}

// Both pixman images and the filter parameters are created and released inside the resize, so
// their setup cost is part of each timed call.
void pixman(benchmark::State& state, int subsample_bits) {
    run_resize(state, [&](const Picture& p, std::uint8_t* out, std::uint32_t dw, std::uint32_t dh) {
        // R G B A bytes are a8b8g8r8 on a little-endian machine.
        pixman_image_t* src = pixman_image_create_bits(
            PIXMAN_a8b8g8r8, int(p.width), int(p.height),
            reinterpret_cast<uint32_t*>(const_cast<std::uint8_t*>(p.rgba.data())), int(p.width * 4));
        pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(dw), int(dh),
                                                       reinterpret_cast<uint32_t*>(out), int(dw * 4));
        // pixman's transform maps destination coordinates to source coordinates, so the scale is
        // source over destination, for example 1920 / 1280 = 1.5.
        const pixman_fixed_t sx = pixman_double_to_fixed(double(p.width) / dw);
        const pixman_fixed_t sy = pixman_double_to_fixed(double(p.height) / dh);
        pixman_transform_t transform;
        pixman_transform_init_scale(&transform, sx, sy);
        pixman_image_set_transform(src, &transform);
        int n_values = 0;
        // Impulse reconstruction with linear sampling gives the same tent filter as exact_resize.
        // subsample_bits sets how many subpixel phases, 2^bits, the precomputed weights cover.
        pixman_fixed_t* params = pixman_filter_create_separable_convolution(
            &n_values, sx, sy, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LINEAR,
            PIXMAN_KERNEL_LINEAR, subsample_bits, subsample_bits);
        pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_values);
        // PAD repeats the edge pixels, so taps that fall outside the source read the edge values
        // instead of transparent black.
        pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, int(dw), int(dh));
        // The parameter array comes from pixman's allocation, so it is released with free.
        free(params);
        pixman_image_unref(src);
        pixman_image_unref(dst);
    });
}

// SIZES covers two cases: 1920x1080 to 1280x720, a factor of 1.5, and 3840x2160 to 1920x1080, a
// factor of 2.
#define SIZES ->Args({1920, 1080, 1280, 720})->Args({3840, 2160, 1920, 1080})->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(ours, scalar, resize::Kernel::Scalar) SIZES;
BENCHMARK_CAPTURE(ours, sse41, resize::Kernel::Sse41) SIZES;
BENCHMARK_CAPTURE(ours, avx2, resize::Kernel::Avx2) SIZES;
BENCHMARK_CAPTURE(ours, avx512, resize::Kernel::Avx512) SIZES;
BENCHMARK_CAPTURE(swscale, bilinear, SWS_BILINEAR) SIZES;
BENCHMARK_CAPTURE(swscale, fast_bilinear, SWS_FAST_BILINEAR) SIZES;
BENCHMARK_CAPTURE(swscale, area, SWS_AREA) SIZES;
BENCHMARK_CAPTURE(pixman, separable_linear_4bit, 4) SIZES;
BENCHMARK_CAPTURE(pixman, separable_linear_1bit, 1) SIZES;

// The building blocks as the encoder calls them.

void BM_fit_size(benchmark::State& state) {
    std::uint32_t w = 1920;
    for (auto _ : state)
        benchmark::DoNotOptimize(fit_size(w, 1080, 1280, 720));
}
BENCHMARK(BM_fit_size);

void BM_resize_rgba(benchmark::State& state) {
    // The ranges come from SIZES: source width and height, then target width and height.
    const auto& frames = screens(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
    std::size_t n = 0;
    for (auto _ : state) {
        const Picture& p = frames[n++ & 1];
        auto out = resize_rgba(p.rgba, p.width, p.height, std::uint32_t(state.range(2)),
                               std::uint32_t(state.range(3)));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_resize_rgba) SIZES;

void BM_frame_hash(benchmark::State& state) {
    const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
    const auto& frames = screens(w, h);
    std::size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(frame_hash(w, h, frames[n++ & 1].rgba));
}
BENCHMARK(BM_frame_hash)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// What the encoder hashes of an unscaled picture, four chains at a time.
void BM_image_hash(benchmark::State& state) {
    const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
    // The two cached Pictures are copied into Images once, before timing, so only image_hash is
    // measured.
    std::vector<Image> images(screens(w, h).begin(), screens(w, h).end());
    std::size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(image_hash(images[n++ & 1]));
}
BENCHMARK(BM_image_hash)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_encode_jpeg(benchmark::State& state) {
    const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
    // The sources are 1.5 times the target size, for example 1920x1080 for 1280x720. They are
    // resized once before the loop, so the loop times JPEG encoding alone on content that has
    // already been fitted.
    std::vector<std::vector<std::uint8_t>> fitted;
    for (const auto& p : screens(w * 3 / 2, h * 3 / 2))
        fitted.push_back(*resize_rgba(p.rgba, p.width, p.height, w, h));
    std::size_t n = 0, bytes = 0;
    for (auto _ : state) {
        auto jpeg = encode_jpeg(fitted[n++ & 1], w, h, int(state.range(2)));
        // Only the last iteration's size is kept, and it feeds the jpeg_kb counter.
        bytes = jpeg->size();
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["jpeg_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_encode_jpeg)->Args({1280, 720, 85})->Args({1920, 1080, 85})->Unit(benchmark::kMillisecond);

// The encoder's whole work on one changed frame, as encode_loop does it: fit (resize into Y, Cb
// and Cr planes, hashed in the same pass) and JPEG, from the BGRX image an X server gives.
void BM_encode_frame(benchmark::State& state) {
    // The arguments are source width and height, then the largest width and height the fit may
    // produce.
    const auto max_w = std::uint32_t(state.range(2)), max_h = std::uint32_t(state.range(3));
    std::vector<Image> images;
    for (const Picture& p : screens(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)))) {
        // Swapping bytes 0 and 2 of each pixel turns RGBA into BGRA, which matches the BGRX
        // layout. This happens before timing.
        Picture bgrx = p;
        for (std::size_t i = 0; i < bgrx.rgba.size(); i += 4)
            std::swap(bgrx.rgba[i], bgrx.rgba[i + 2]);
        Image image(std::move(bgrx));
        // order tells the resize that blue comes first in each pixel.
        image.order = resize::PixelOrder::Bgrx;
        images.push_back(std::move(image));
    }
    auto encoder = StreamEncoder::create();
    std::size_t n = 0, bytes = 0;
    for (auto _ : state) {
        const Image& image = images[n++ & 1];
        benchmark::DoNotOptimize(encoder->fit(image, max_w, max_h));
        bytes = encoder->compress(image, 85)->size();
    }
    state.counters["jpeg_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_encode_frame)
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1920, 1080})
    ->Args({3840, 2160, 1920, 1080})
    ->Unit(benchmark::kMillisecond);

// BM_encode_frame at 720p as the stream meets it, timed on the thread's CPU clock alone. First
// argument: 0 = frames back to back, 33 = the thread sleeps 33 ms before each, -33 = it spins
// for 33 ms instead (time passes, the core never idles). Second: 1 = another thread writes the
// source before each frame, as the X server does a grab.
void BM_encode_frame_paced(benchmark::State& state) {
    // The magnitude of the first argument is the wait, and its sign chooses spinning over
    // sleeping.
    const auto wait = std::chrono::milliseconds(std::abs(state.range(0)));
    const bool spin = state.range(0) < 0, written_elsewhere = state.range(1) != 0;
    std::vector<Picture> bgrx;
    for (const Picture& p : screens(1920, 1080)) {
        bgrx.push_back(p);
        for (std::size_t i = 0; i < bgrx.back().rgba.size(); i += 4)
            std::swap(bgrx.back().rgba[i], bgrx.back().rgba[i + 2]);
    }
    // image points into source without owning it. source must outlive the loop and must never be
    // resized, or the pointer would dangle.
    std::vector<std::uint8_t> source = bgrx[0].rgba;
    Image image;
    image.pixels = source.data();
    image.width = 1920, image.height = 1080, image.stride = 1920 * 4;
    image.order = resize::PixelOrder::Bgrx;
    auto encoder = StreamEncoder::create();
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time. Sleeping, spinning before begin,
    // and the writer thread's copy are all left out.
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    std::size_t n = 0;
    for (auto _ : state) {
        if (spin) {
            for (const auto until = std::chrono::steady_clock::now() + wait;
                 std::chrono::steady_clock::now() < until;)
                ;
        } else if (wait.count()) {
            std::this_thread::sleep_for(wait);
        }
        // n advances before the copy, so the first frame writes bgrx[1] over the initial bgrx[0]
        // and the content changes on every frame.
        ++n;
        if (written_elsewhere)
            std::thread([&] { std::memcpy(source.data(), bgrx[n & 1].rgba.data(), source.size()); }).join();
        const double begin = cpu_now();
        benchmark::DoNotOptimize(encoder->fit(image, 1280, 720));
        benchmark::DoNotOptimize(encoder->compress(image, 85)->size());
        // Each iteration reports only the CPU seconds spent in fit and compress. UseManualTime on
        // the registration makes the framework use this value.
        state.SetIterationTime(cpu_now() - begin);
    }
}
// ArgsProduct gives 3 × 2 = 6 cases: three pacings, each with and without the external write.
BENCHMARK(BM_encode_frame_paced)
    ->ArgsProduct({{0, 33, -33}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The fit alone: resize, colour conversion and hash in one pass; unhashed, what the hash costs.
void BM_resize_into_yuv(benchmark::State& state, bool hashed) {
    const auto& frames = screens(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
    const auto w = std::uint32_t(state.range(2)), h = std::uint32_t(state.range(3));
    // The buffer is sized by the planes layout for the target size, so resize_into_yuv can write
    // Y, Cb and Cr into it directly.
    std::vector<std::uint8_t> planes(resize::YuvPlanes{w, h}.bytes());
    std::size_t n = 0;
    for (auto _ : state) {
        const Picture& p = frames[n++ & 1];
        std::uint64_t hash = 0;
        // The source is passed as data, width, height and stride in bytes. A null hash pointer
        // turns hashing off, which gives the unhashed variant.
        resize::resize_into_yuv(resize::best_kernel(), {p.rgba.data(), p.width, p.height, p.width * 4u},
                                planes.data(), w, h, hashed ? &hash : nullptr);
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(planes.data());
    }
}
BENCHMARK_CAPTURE(BM_resize_into_yuv, hashed, true) SIZES;
BENCHMARK_CAPTURE(BM_resize_into_yuv, unhashed, false) SIZES;

// The same work with the building blocks called one by one.
void BM_encode_frame_separate(benchmark::State& state) {
    const auto& frames = screens(std::uint32_t(state.range(0)), std::uint32_t(state.range(1)));
    const auto max_w = std::uint32_t(state.range(2)), max_h = std::uint32_t(state.range(3));
    std::size_t n = 0;
    for (auto _ : state) {
        const Picture& p = frames[n++ & 1];
        const Size size = fit_size(p.width, p.height, max_w, max_h);
        auto pixels = resize_rgba(p.rgba, p.width, p.height, size.width, size.height);
        // Here the hash is a separate pass over the resized RGBA, unlike resize_into_yuv, which
        // hashes while it writes.
        benchmark::DoNotOptimize(frame_hash(size.width, size.height, *pixels));
        auto jpeg = encode_jpeg(*pixels, size.width, size.height, 85);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_encode_frame_separate) SIZES;

// This is a marker bit in the third argument. It is stripped before the flags reach TurboJPEG and
// becomes the environment setting instead.
constexpr int OPTIMIZE = 1 << 20;

// The JPEG settings weighed for the stream, on the fitted 4:2:0 planes: CPU, size and PSNR of Y
// against the planes. Flags: 0, fast DCT, optimised Huffman tables, both.
void BM_compress_planes(benchmark::State& state) {
    const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
    const int flags = int(state.range(2)) & ~OPTIMIZE;
    // This TurboJPEG has no flag for optimised tables; it reads them from the environment.
    if (state.range(2) & OPTIMIZE)
        setenv("TJ_OPTIMIZE", "1", 1);
    else
        unsetenv("TJ_OPTIMIZE");
    const resize::YuvPlanes layout{w, h};
    std::vector<std::vector<std::uint8_t>> planes;
    // The planes are produced once before timing, from screens 1.5 times the target size, so the
    // loop times compression alone.
    for (const Picture& p : screens(w * 3 / 2, h * 3 / 2)) {
        planes.emplace_back(layout.bytes());
        resize::resize_into_yuv(resize::best_kernel(), {p.rgba.data(), p.width, p.height, p.width * 4u},
                                planes.back().data(), w, h);
    }
    tjhandle compressor = tjInitCompress();
    // The buffer has tjBufSize's worst-case size. TJFLAG_NOREALLOC makes TurboJPEG write into it
    // rather than reallocate, so the jpeg pointer stays fixed.
    unsigned char* jpeg = tjAlloc(int(tjBufSize(int(w), int(h), TJSAMP_420)));
    const int strides[3] = {int(layout.y_stride()), int(layout.chroma_stride()), int(layout.chroma_stride())};
    unsigned long size = 0;
    std::size_t n = 0;
    auto compress = [&](const std::vector<std::uint8_t>& yuv) {
        const unsigned char* sources[3] = {yuv.data() + layout.y_offset(), yuv.data() + layout.cb_offset(),
                                           yuv.data() + layout.cr_offset()};
        // size is both input and output: TurboJPEG overwrites it with the JPEG's length. It is
        // reset on every call so the next call again sees the full buffer size.
        size = tjBufSize(int(w), int(h), TJSAMP_420);
        return tjCompressFromYUVPlanes(compressor, sources, int(w), strides, int(h), TJSAMP_420, &jpeg, &size,
                                       85, flags | TJFLAG_NOREALLOC);
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(compress(planes[n++ & 1]));
    // Y decoded back against Y as given.
    compress(planes[0]);
    tjhandle decompressor = tjInitDecompress();
    // The decoded planes are packed with Y first, then Cb at w*h, then Cr at w*h*5/4, and chroma
    // strides of w/2. For 1280x720 that puts Y at 0, Cb at 921600 and Cr at 1152000.
    std::vector<std::uint8_t> luma(std::size_t{w} * h * 3 / 2 + 64);
    unsigned char* outs[3] = {luma.data(), luma.data() + std::size_t{w} * h,
                              luma.data() + std::size_t{w} * h * 5 / 4};
    int out_strides[3] = {int(w), int(w / 2), int(w / 2)};
    tjDecompressToYUVPlanes(decompressor, jpeg, size, outs, int(w), out_strides, int(h), 0);
    double err = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // The decoded Y uses stride w, while the input Y uses the layout's y_stride, so each
            // side is indexed by its own stride.
            const double d = double(luma[std::size_t{y} * w + x]) - planes[0][y * layout.y_stride() + x];
            err += d * d;
        }
    state.counters["jpeg_kb"] = double(size) / 1024;
    // PSNR is 10·log10(255² / MSE). The floor of 1e-9 keeps identical planes finite, at about 138
    // dB.
    state.counters["psnr_y"] = 10 * std::log10(255.0 * 255.0 / std::max(err / (double(w) * h), 1e-9));
    tjDestroy(decompressor);
    tjFree(jpeg);
    tjDestroy(compressor);
    // Clearing the variable stops it from leaking into later benchmarks in the same process.
    unsetenv("TJ_OPTIMIZE");
}
// There are four cases at 1280x720: plain, fast DCT, optimised tables, and both.
BENCHMARK(BM_compress_planes)
    ->ArgsProduct({{1280}, {720}, {0, TJFLAG_FASTDCT, OPTIMIZE, TJFLAG_FASTDCT | OPTIMIZE}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
