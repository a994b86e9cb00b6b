/*
 * Unit tests for the frame helpers: fit_size, frame_hash, bgrx_to_rgba, the resize kernels and
 * their integer axis tables, YUV 4:2:0 output, resize_rgba's checks and JPEG encoding. Resize
 * results are held against a double-precision triangle filter built here. Every kernel the CPU
 * supports must match the first kernel tried byte for byte and stay within one level of that
 * reference. Test pictures and padded server-style BGRX images come from seeded generators, so
 * every run sees the same bytes.
 */
#include "capture/frames.h"
#include "capture/resize.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <turbojpeg.h>

using namespace tarnwick::capture;

// Results are even and at least 2, fitted without enlarging. 1001 x 1001 is not scaled, only
// trimmed to the even 1000. 3 x 2000 into 1280 x 720 scales by 0.36: the width 1.08 rounds to 1
// and then rises to 2. A zero side gives the 2 x 2 minimum. The largest 32-bit size trims to the
// even 4294967294.
TEST(FitSize, FitsIntoTheBoxEvenAndNeverEnlarged) {
    struct Case {
        std::uint32_t w, h, max_w, max_h;
        Size expected;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, {1280, 720}},
        {1366, 768, 1920, 1080, {1366, 768}},
        {640, 480, 1920, 1080, {640, 480}},
        {1001, 1001, 1920, 1080, {1000, 1000}},
        {3, 2000, 1280, 720, {2, 720}},
        {0, 720, 1280, 720, {2, 2}},
        {1280, 0, 1280, 720, {2, 2}},
        {1, 1, 1920, 1080, {2, 2}},
        {3840, 2160, 1920, 1080, {1920, 1080}},
        {2560, 1600, 320, 180, {288, 180}},   // 1.6:1 into 16:9, height limits
        {1000, 3, 320, 180, {320, 2}},        // 0.96 rounds to 1, then 2
        {1915, 1077, 1280, 720, {1280, 720}}, // 719.87 rounds up to 720
        {5, 5, 0, 0, {2, 2}},                 // an empty box still gives the minimum
        {4294967295u, 4294967295u, 4294967295u, 4294967295u, {4294967294u, 4294967294u}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_size(c.w, c.h, c.max_w, c.max_h), c.expected)
            << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
}

// The expected values are fixed constants, so any change to the hash breaks these cases. The byte
// counts 0, 4, 8, 12 and 16 exercise both the whole-word part and the tail.
TEST(FrameHash, MatchesTheDefinitionOnFixedVectors) {
    // Worked by hand: the offset basis mixed with the size, whole words rotated, the tail bytes not.
    struct Case {
        std::uint32_t w, h;
        std::vector<std::uint8_t> bytes;
        std::uint64_t expected;
    };
    std::vector<std::uint8_t> twelve(12);
    for (int i = 0; i < 12; ++i)
        twelve[i] = static_cast<std::uint8_t>(i);
    const Case cases[] = {
        {0, 0, {}, 0xcbf29ce484222325ULL},
        {1, 1, {1, 2, 3, 4}, 0x91fe071093f56658ULL},
        {2, 1, {0, 1, 2, 3, 4, 5, 6, 7}, 0x737340658c7873fdULL},
        {3, 1, twelve, 0x8ecfde810a12d907ULL},
        {2, 2, std::vector<std::uint8_t>(16, 255), 0x7c1a16104462df23ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_hash(c.w, c.h, c.bytes), c.expected) << c.w << "x" << c.h;
}

// The same 64 bytes read as 4 x 4 and as 8 x 2 must hash apart, which shows the size enters the
// hash; so must a change of one byte.
TEST(FrameHash, TellsSizesAndPixelsApart) {
    const std::vector<std::uint8_t> pixels(64, 7);
    auto moved = pixels;
    moved[40] = 8;
    EXPECT_NE(frame_hash(4, 4, pixels), frame_hash(8, 2, pixels));
    EXPECT_NE(frame_hash(4, 4, pixels), frame_hash(4, 4, moved));
}

// Buffers hold i*11 as their content, so every byte in a pixel differs and a swapped or shifted
// channel shows up. The output begins offset bytes into rgba so the conversion also runs at
// unaligned start addresses.
TEST(BgrxToRgba, SwapsRedAndBlueAndMakesItOpaque) {
    // Short rows, long rows at several alignments of the target, and screen-sized pictures (streamed).
    const std::pair<std::size_t, std::size_t> cases[] = {
        {37, 0}, {3001, 0}, {3001, 4}, {3001, 12}, {3001, 28}, {(1 << 20) + 3, 0}, {(1 << 20) + 3, 20},
    };
    for (auto [pixels, offset] : cases) {
        std::vector<std::uint8_t> bgrx(pixels * 4), rgba(pixels * 4 + offset);
        for (std::size_t i = 0; i < bgrx.size(); ++i)
            bgrx[i] = static_cast<std::uint8_t>(i * 11);
        std::uint8_t* out = rgba.data() + offset;
        bgrx_to_rgba(bgrx.data(), out, pixels);
        std::vector<std::uint8_t> expected(pixels * 4);
        for (std::size_t p = 0; p < pixels; ++p) {
            expected[p * 4] = bgrx[p * 4 + 2];
            expected[p * 4 + 1] = bgrx[p * 4 + 1];
            expected[p * 4 + 2] = bgrx[p * 4];
            expected[p * 4 + 3] = 255;
        }
        // The X byte of the input must not reach the output; alpha is always 255.
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out)) << pixels << " pixels at " << offset;
    }
}

// The same filter in double precision, applied as one 2-D sum per output pixel.
static std::vector<std::vector<std::pair<std::uint32_t, double>>> reference_axis(std::uint32_t source,
                                                                                 std::uint32_t target) {
    // Each output pixel centres at (i + 0.5) * scale in source pixels. The triangle's half-width
    // is the scale when shrinking and 1 when enlarging, so enlarging becomes plain bilinear.
    const double scale = double(source) / target;
    const double support = std::max(scale, 1.0);
    std::vector<std::vector<std::pair<std::uint32_t, double>>> axis(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        const double center = (i + 0.5) * scale;
        double sum = 0;
        for (std::uint32_t j = 0; j < source; ++j) {
            // Example for 480 to 320 (scale 1.5), output 0 centres at 0.75. Source 0 weighs 1 -
            // 0.25/1.5 = 0.833, source 1 weighs 0.5 and source 2 falls outside; after dividing by
            // 1.333 the weights are 0.625 and 0.375.
            const double w = 1.0 - std::abs(j + 0.5 - center) / support;
            if (w > 0) {
                axis[i].emplace_back(j, w);
                sum += w;
            }
        }
        for (auto& tap : axis[i])
            tap.second /= sum;
    }
    return axis;
}

// Applies the vertical and horizontal weights as one product over every tap pair, in double
// precision, to all four channels alpha included, and rounds to the nearest level.
static std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& src, std::uint32_t sw,
                                                  std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
    const auto ax = reference_axis(sw, dw);
    const auto ay = reference_axis(sh, dh);
    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    for (std::uint32_t y = 0; y < dh; ++y)
        for (std::uint32_t x = 0; x < dw; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (auto [j, wy] : ay[y])
                    for (auto [i, wx] : ax[x])
                        v += src[(std::size_t{j} * sw + i) * 4 + c] * wx * wy;
                out[(std::size_t{y} * dw + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(v));
            }
    return out;
}

// Scalar is tried first, so when it is supported it provides the baseline output that the tests
// compare the other kernels with.
static std::vector<resize::Kernel> supported_kernels() {
    std::vector<resize::Kernel> out;
    for (auto kernel :
         {resize::Kernel::Scalar, resize::Kernel::Sse41, resize::Kernel::Avx2, resize::Kernel::Avx512})
        if (resize::kernel_supported(kernel))
            out.push_back(kernel);
    return out;
}

enum class Content { Noise, Gradient, Flat };

static std::vector<std::uint8_t> make_picture(std::uint32_t w, std::uint32_t h, Content content) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    // Seeded from the size, so the same case always gets the same noise.
    std::mt19937 random(w * 31 + h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 4; ++c) {
                auto& v = px[(std::size_t{y} * w + x) * 4 + c];
                switch (content) {
                case Content::Noise:
                    v = static_cast<std::uint8_t>(random());
                    break;
                case Content::Gradient: {
                    // The max(..., 1) guards keep a one-pixel width or height from dividing by
                    // zero. Alpha is a constant 255 for gradients, while noise has random alpha.
                    const std::uint32_t ramps[4] = {x * 255 / std::max(w - 1, 1u),
                                                    y * 255 / std::max(h - 1, 1u),
                                                    (x + y) * 255 / std::max(w + h - 2, 1u), 255};
                    v = static_cast<std::uint8_t>(ramps[c]);
                    break;
                }
                case Content::Flat:
                    // Flat pictures use 40, 110 and 180 for the colour channels and opaque alpha.
                    v = static_cast<std::uint8_t>(c == 3 ? 255 : 40 + 70 * c);
                    break;
                }
            }
    return px;
}

// The hash that resize_into returns must equal frame_hash of its output, so the hash can be
// computed while the output is written instead of in a second pass.
TEST(ResizeRgba, EveryKernelStaysWithinOneOfTheExactFilterAndHashesItsOutput) {
    struct Case {
        std::uint32_t sw, sh, dw, dh;
        Content content;
    };
    const Case cases[] = {
        {480, 270, 320, 180, Content::Noise},    // the stream's 1.5 downscale
        {384, 216, 192, 108, Content::Gradient}, // 2x, as 4K into 1080p
        {317, 211, 100, 67, Content::Noise},     // odd sizes, uneven factors
        {200, 130, 2, 2, Content::Noise},        // very wide filters
        {21, 13, 50, 31, Content::Gradient},     // enlarging is plain bilinear
        {300, 200, 300, 120, Content::Noise},    // one axis unchanged
        {97, 61, 39, 25, Content::Flat},         // flat stays flat, edges included; odd rows
        {6, 1200, 4, 2, Content::Flat},          // hundreds of small taps: opaque alpha stays 255
        {1, 1, 2, 2, Content::Noise},            // a one-pixel picture
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const auto src = make_picture(c.sw, c.sh, c.content);
        const auto expected = reference_resize(src, c.sw, c.sh, c.dw, c.dh);
        std::vector<std::uint8_t> scalar;
        for (auto kernel : supported_kernels()) {
            SCOPED_TRACE(resize::kernel_name(kernel));
            std::vector<std::uint8_t> out(expected.size());
            std::uint64_t hash = 0;
            resize::resize_into(kernel, src.data(), c.sw, c.sh, out.data(), c.dw, c.dh, &hash);
            EXPECT_EQ(hash, frame_hash(c.dw, c.dh, out));
            int worst = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                worst = std::max(worst, std::abs(int(out[i]) - int(expected[i])));
            EXPECT_LE(worst, 1);
            if (c.content == Content::Flat) {
                // A flat picture has only one value per channel, so any rounding drift in the
                // kernels shows here as an exact mismatch.
                EXPECT_EQ(out, expected);
            }
            // The first kernel's output becomes the reference; every later kernel must equal it
            // exactly.
            if (scalar.empty())
                scalar = out;
            EXPECT_EQ(out, scalar) << "kernels disagree";
        }
    }
}

// Each output i owns axis.taps slots of weights, of which the first count[i] are used. The weights
// must be non-negative and add up to 1 << bits. The exception is a single tap, whose weight is
// capped at INT16_MAX because 1 << 15 does not fit in int16: 1 to 2 at 15 bits gives 32767, while
// 7 to 7 at 14 bits gives 16384.
TEST(ResizeAxis, WeightsAreNeverNegativeAndSumToOne) {
    // Wide filters with thousands of taps, where rounding each weight on its own goes wrong.
    struct Case {
        std::uint32_t source, target;
        int bits;
    };
    for (auto [source, target, bits] : {Case{1920, 1280, 14}, Case{3376, 2, 14}, Case{4979, 2, 15},
                                        Case{20000, 3, 15}, Case{1, 2, 15}, Case{7, 7, 14}}) {
        const auto axis = resize::make_axis(source, target, bits);
        for (std::uint32_t i = 0; i < target; ++i) {
            const std::int16_t* w = &axis.weights[std::size_t{i} * axis.taps];
            std::int32_t sum = 0;
            for (std::uint32_t k = 0; k < axis.count[i]; ++k) {
                ASSERT_GE(w[k], 0) << source << " -> " << target << " at " << bits << " bits, output " << i;
                sum += w[k];
            }
            const std::int32_t one = 1 << bits;
            EXPECT_EQ(sum, axis.count[i] == 1 ? std::min(one, std::int32_t{INT16_MAX}) : one)
                << source << " -> " << target << " at " << bits << " bits, output " << i;
        }
    }
}

// An X server's image: BGRX with rows padded past the picture, the X byte left at random; and its
// RGBA form.
struct ServerImage {
    std::size_t stride;
    std::vector<std::uint8_t> bgrx;
    std::vector<std::uint8_t> rgba;
};

static ServerImage server_image(std::uint32_t w, std::uint32_t h, Content content) {
    // Rows are 24 bytes longer than the pixels need, so a kernel that ignores the stride reads
    // padding.
    ServerImage image{std::size_t{w} * 4 + 24, {}, make_picture(w, h, content)};
    image.bgrx.resize(image.stride * h);
    std::mt19937 random(w);
    // Every byte starts random, padding and X bytes included; only the B, G and R bytes of each
    // pixel are then overwritten.
    for (auto& byte : image.bgrx)
        byte = static_cast<std::uint8_t>(random());
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* in = &image.rgba[(std::size_t{y} * w + x) * 4];
            std::uint8_t* out = &image.bgrx[y * image.stride + std::size_t{x} * 4];
            out[0] = in[2], out[1] = in[1], out[2] = in[0];
            // The RGBA form is made opaque because BGRX carries no alpha and its conversion gives
            // 255.
            image.rgba[(std::size_t{y} * w + x) * 4 + 3] = 255;
        }
    return image;
}

// The BGRX input must give exactly what resize_rgba gives for the RGBA form, byte for byte, so the
// random padding and X bytes must have no effect on the result.
TEST(ResizeInto, ABgrxSourceGivesWhatItsRgbaFormGives) {
    for (auto [w, h, dw, dh] : {std::array<std::uint32_t, 4>{480, 270, 320, 180}, {317, 211, 100, 66}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " -> " << dw << "x" << dh);
        const auto image = server_image(w, h, Content::Noise);
        const auto expected = *resize_rgba(image.rgba, w, h, dw, dh);
        for (auto kernel : supported_kernels()) {
            SCOPED_TRACE(resize::kernel_name(kernel));
            std::vector<std::uint8_t> out(expected.size());
            std::uint64_t hash = 0;
            resize::resize_into(kernel, {image.bgrx.data(), w, h, image.stride, resize::PixelOrder::Bgrx},
                                out.data(), dw, dh, &hash);
            EXPECT_EQ(out, expected);
            EXPECT_EQ(hash, frame_hash(dw, dh, expected));
        }
    }
}

// JPEG's colour conversion in double precision; chroma from the mean of each 2 x 2 block.
static std::vector<double> exact_yuv(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                     std::uint32_t h) {
    // Writes the planes at the offsets and strides YuvPlanes reports, so this reference can be
    // compared index by index with the kernel's buffer. The chroma loops cover w/2 by h/2 blocks,
    // and every case here uses even output sizes.
    const resize::YuvPlanes planes{w, h};
    std::vector<double> out(planes.bytes());
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
        return double(rgba[(std::size_t{y} * w + x) * 4 + c]);
    };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            out[planes.y_offset() + y * planes.y_stride() + x] =
                0.299 * at(x, y, 0) + 0.587 * at(x, y, 1) + 0.114 * at(x, y, 2);
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            double r = 0, g = 0, b = 0;
            for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
                r += at(x * 2 + dx, y * 2 + dy, 0) / 4;
                g += at(x * 2 + dx, y * 2 + dy, 1) / 4;
                b += at(x * 2 + dx, y * 2 + dy, 2) / 4;
            }
            out[planes.cb_offset() + y * planes.chroma_stride() + x] =
                128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
            out[planes.cr_offset() + y * planes.chroma_stride() + x] =
                128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
    return out;
}

TEST(ResizeIntoYuv, ConvertsTheResizedRowsWithinOneLevelAndHashesThePlanes) {
    struct Case {
        std::uint32_t sw, sh, dw, dh;
        Content content;
        resize::PixelOrder order;
    };
    const Case cases[] = {
        {480, 270, 320, 180, Content::Noise, resize::PixelOrder::Bgrx},    // the stream's 1.5 downscale
        {384, 216, 192, 108, Content::Gradient, resize::PixelOrder::Rgba}, // 2x, as 4K into 1080p
        {317, 211, 102, 68, Content::Noise, resize::PixelOrder::Rgba},     // rows of 102: not whole words
        {97, 61, 38, 24, Content::Flat, resize::PixelOrder::Bgrx},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const auto image = server_image(c.sw, c.sh, c.content);
        const bool bgrx = c.order == resize::PixelOrder::Bgrx;
        // A BGRX source uses the padded server stride, while an RGBA source is tightly packed at
        // width * 4.
        const resize::Source source{bgrx ? image.bgrx.data() : image.rgba.data(), c.sw, c.sh,
                                    bgrx ? image.stride : std::size_t{c.sw} * 4, c.order};
        // The RGBA picture that the resize makes, held against the exact filter above.
        const auto rgba = *resize_rgba(image.rgba, c.sw, c.sh, c.dw, c.dh);
        const auto exact = exact_yuv(rgba, c.dw, c.dh);
        std::vector<std::uint8_t> scalar;
        for (auto kernel : supported_kernels()) {
            SCOPED_TRACE(resize::kernel_name(kernel));
            std::vector<std::uint8_t> planes(resize::YuvPlanes{c.dw, c.dh}.bytes());
            std::uint64_t hash = 0;
            resize::resize_into_yuv(kernel, source, planes.data(), c.dw, c.dh, &hash);
            // The hash covers the whole plane buffer, as frame_hash sees it.
            EXPECT_EQ(hash, frame_hash(c.dw, c.dh, planes));
            double worst = 0;
            for (std::size_t i = 0; i < planes.size(); ++i)
                worst = std::max(worst, std::abs(planes[i] - exact[i]));
            EXPECT_LE(worst, 1.0);
            if (scalar.empty())
                scalar = planes;
            EXPECT_EQ(planes, scalar) << "kernels disagree";
        }
    }
}

TEST(ResizeRgba, CopiesEqualSizesAndRejectsShortInput) {
    auto src = make_picture(6, 4, Content::Noise);
    src.resize(src.size() + 5, 9); // extra bytes past the picture are not copied
    auto same = resize_rgba(src, 6, 4, 6, 4);
    ASSERT_TRUE(same.has_value());
    // Equal sizes give a copy of exactly the 96 picture bytes (6 * 4 * 4); the 5 extra bytes are
    // left out.
    EXPECT_EQ(*same, std::vector<std::uint8_t>(src.begin(), src.begin() + 6 * 4 * 4));

    // 95 bytes is one short of the 96 a 6 x 4 picture needs, so the call fails; a zero source
    // width or target width also fails.
    EXPECT_FALSE(resize_rgba(std::span(src).first(95), 6, 4, 2, 2).has_value());
    EXPECT_FALSE(resize_rgba(src, 0, 4, 2, 2).has_value());
    EXPECT_FALSE(resize_rgba(src, 6, 4, 0, 2).has_value());
    auto smaller = resize_rgba(src, 6, 4, 2, 2);
    ASSERT_TRUE(smaller.has_value());
    EXPECT_EQ(smaller->size(), 2u * 2 * 4);
}

TEST(EncodeJpeg, DecodesToThePictureAtItsSize) {
    const std::uint32_t w = 1280, h = 720;
    const auto src = make_picture(w, h, Content::Gradient);
    // Quality 85 gives 4:2:0 subsampling. Decoding to RGBA lines the output up with src byte for
    // byte, and the mean error over the colour channels must stay under 3 levels.
    auto jpeg = encode_jpeg(src, w, h, 85);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;

    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    ASSERT_EQ(
        tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace),
        0);
    EXPECT_EQ(width, int(w));
    EXPECT_EQ(height, int(h));
    EXPECT_EQ(subsampling, TJSAMP_420);
    std::vector<std::uint8_t> decoded(std::size_t{w} * h * 4);
    ASSERT_EQ(
        tjDecompress2(decoder, jpeg->data(), jpeg->size(), decoded.data(), width, 0, height, TJPF_RGBA, 0),
        0);
    tjDestroy(decoder);
    double error = 0;
    for (std::size_t i = 0; i < decoded.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            error += std::abs(int(decoded[i + c]) - int(src[i + c]));
    EXPECT_LT(error / (double(w) * h * 3), 3.0);
}

TEST(EncodeJpeg, GrowsPastTheFirstBufferAndReportsErrors) {
    // Noise compresses worse than a sixth of the pixel count at full quality.
    const auto noise = make_picture(64, 64, Content::Noise);
    auto big = encode_jpeg(noise, 64, 64, 100);
    ASSERT_TRUE(big.has_value()) << big.error().message;
    // 64 * 64 / 6 = 682 bytes. The output must also start with the JPEG start-of-image bytes 0xff
    // 0xd8.
    EXPECT_GT(big->size(), 64u * 64 / 6);
    EXPECT_EQ((*big)[0], 0xff);
    EXPECT_EQ((*big)[1], 0xd8);

    // 100 bytes is far short of 64 x 64 x 4, a zero width fails, and quality 101 fails with a
    // non-empty message.
    EXPECT_FALSE(encode_jpeg(std::span(noise).first(100), 64, 64, 85).has_value());
    EXPECT_FALSE(encode_jpeg(noise, 0, 64, 85).has_value());
    auto bad_quality = encode_jpeg(noise, 64, 64, 101);
    ASSERT_FALSE(bad_quality.has_value());
    EXPECT_FALSE(bad_quality.error().message.empty());
}
