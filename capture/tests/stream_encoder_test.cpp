#include "capture/stream_encoder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace tarnwick::capture;

// A screen-like picture: smooth gradients with sharp-edged boxes of text-like dots.
static Picture screen(std::uint32_t w, std::uint32_t h) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
            const bool box = x % 97 < 60 && y % 53 < 30;
            const bool ink = box && (x * 7 + y * 3) % 11 < 3;
            px[0] = static_cast<std::uint8_t>(ink ? 20 : box ? 240 : x * 200 / w + 30);
            px[1] = static_cast<std::uint8_t>(ink ? 20 : box ? 240 : y * 180 / h + 40);
            px[2] = static_cast<std::uint8_t>(ink ? 60 : box ? 250 : 150);
            px[3] = 255;
        }
    return p;
}

// The BGRX form an X server gives, rows `pad` bytes longer than the picture.
static Image as_bgrx(const Picture& rgba, std::size_t pad) {
    const std::size_t stride = std::size_t{rgba.width} * 4 + pad;
    Picture holder{rgba.width, rgba.height, std::vector<std::uint8_t>(stride * rgba.height, 0x5a)};
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const std::uint8_t* in = &rgba.rgba[(std::size_t{y} * rgba.width + x) * 4];
            std::uint8_t* out = &holder.rgba[y * stride + std::size_t{x} * 4];
            out[0] = in[2], out[1] = in[1], out[2] = in[0];
        }
    Image image(std::move(holder));
    image.width = rgba.width;
    image.stride = stride;
    image.order = tarnwick::capture::resize::PixelOrder::Bgrx;
    return image;
}

static double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n)
            sum += (double(a[i + c]) - b[i + c]) * (double(a[i + c]) - b[i + c]);
    return 10 * std::log10(255.0 * 255.0 * double(n) / std::max(sum, 1e-9));
}

TEST(StreamEncoder, FramesDecodeBackToTheFittedPicture) {
    struct Case {
        std::uint32_t w, h, max_w, max_h;
        bool bgrx;
    };
    const Case cases[] = {
        {480, 270, 320, 180, true},  // resized into planes from the server's image
        {480, 270, 320, 180, false}, // the same from an RGBA picture (a window)
        {320, 180, 320, 180, true},  // compressed where it lies, rows padded
        {322, 182, 640, 360, false}, // a picture that fits, of a size that is no whole block
    };
    auto encoder = StreamEncoder::create();
    ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
    tjhandle decoder = tjInitDecompress();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h
                                        << (c.bgrx ? " bgrx" : " rgba"));
        const Picture rgba = screen(c.w, c.h);
        const Image image = c.bgrx ? as_bgrx(rgba, 12) : Image(Picture(rgba));
        const Size size = fit_size(c.w, c.h, c.max_w, c.max_h);
        const auto expected = *resize_rgba(rgba.rgba, c.w, c.h, size.width, size.height);

        auto fitted = encoder->fit(image, c.max_w, c.max_h);
        ASSERT_TRUE(fitted.has_value()) << fitted.error().message;
        EXPECT_EQ(fitted->size, size);
        auto jpeg = encoder->compress(image, 85);
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;

        int w = 0, h = 0, subsampling = -1, colorspace = -1;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &w, &h, &subsampling, &colorspace),
                  0);
        EXPECT_EQ(Size(std::uint32_t(w), std::uint32_t(h)), size);
        EXPECT_EQ(subsampling, TJSAMP_420);
        std::vector<std::uint8_t> decoded(expected.size());
        ASSERT_EQ(tjDecompress2(decoder, jpeg->data(), jpeg->size(), decoded.data(), w, 0, h, TJPF_RGBA, 0),
                  0);
        EXPECT_GT(psnr(decoded, expected), 30.0);
    }
    tjDestroy(decoder);
}

TEST(StreamEncoder, HashTellsChangedPicturesApartAndRefusesBadImages) {
    auto encoder = StreamEncoder::create();
    ASSERT_TRUE(encoder.has_value());
    Picture a = screen(96, 64), b = a;
    b.rgba[(40 * 96 + 70) * 4 + 1] ^= 0x40; // one pixel in the middle
    for (auto [max_w, max_h] : {std::pair{96u, 64u}, {48u, 32u}}) {
        const auto ha = encoder->fit(as_bgrx(a, 0), max_w, max_h);
        const auto ha_padded = encoder->fit(as_bgrx(a, 8), max_w, max_h);
        const auto hb = encoder->fit(as_bgrx(b, 0), max_w, max_h);
        ASSERT_TRUE(ha && ha_padded && hb);
        EXPECT_EQ(ha->hash, ha_padded->hash) << "padding is not part of the picture";
        EXPECT_NE(ha->hash, hb->hash) << max_w << "x" << max_h;
    }
    // The hash of an unscaled image runs four chains over the words in turn: a change in any chain
    // or in the bytes after the last whole word shows, and rows that split a word (an odd width)
    // hash as the same bytes with or without padding.
    const Picture odd = screen(33, 5);
    const std::uint64_t plain = image_hash(as_bgrx(odd, 0));
    EXPECT_EQ(image_hash(as_bgrx(odd, 4)), plain);
    EXPECT_EQ(image_hash(as_bgrx(odd, 12)), plain);
    for (std::size_t pixel : {0, 1, 2, 3, 4, 5, 6, 7, 33 * 5 - 1}) {
        Picture changed = odd;
        changed.rgba[pixel * 4] ^= 1;
        EXPECT_NE(image_hash(as_bgrx(changed, 4)), plain) << "pixel " << pixel;
    }
    // Rows shorter than the picture, a picture short of its bytes, nothing at all.
    Image narrow = as_bgrx(a, 0);
    narrow.stride = 96 * 4 - 4;
    EXPECT_FALSE(encoder->fit(narrow, 96, 64).has_value());
    EXPECT_FALSE(encoder->fit(Image(Picture{96, 64, std::vector<std::uint8_t>(100)}), 48, 32).has_value());
    EXPECT_FALSE(encoder->fit(Image{}, 48, 32).has_value());
    // A quality the JPEG library refuses is an error, not a frame.
    ASSERT_TRUE(encoder->fit(as_bgrx(a, 0), 96, 64).has_value());
    EXPECT_FALSE(encoder->compress(as_bgrx(a, 0), 101).has_value());
}
