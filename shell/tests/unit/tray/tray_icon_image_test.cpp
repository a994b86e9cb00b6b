/*
 * Tests the tray icon decoder, which turns PNG bytes into an RGBA buffer with width, height and
 * stride and accepts only 8-bit RGBA. Inputs are 4 x 4 images written with libpng's simplified
 * API, plus one RGB file with a hand-built tRNS chunk. Wrong formats must give the fixed "isn't
 * RGBA" message; broken files must give some other, non-empty text.
 */
#include "shell/tray/tray_icon_image.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <vector>

using namespace tarnwick::shell;

namespace {

using Bytes = std::vector<unsigned char>;

// A 4 x 4 picture in the given libpng format, written by libpng.
Bytes png_in_format(png_uint_32 format) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 4;
    image.format = format;
    // PNG_IMAGE_SIZE counts bytes; the buffer is aligned for 16-bit samples.
    std::vector<std::uint16_t> pixels(PNG_IMAGE_SIZE(image) / 2 + 1);
    auto* bytes_of = reinterpret_cast<unsigned char*>(pixels.data());
    // Byte i holds i * 7 modulo 256, so byte 63 is 441 % 256 = 185.
    for (size_t i = 0; i < PNG_IMAGE_SIZE(image); ++i)
        bytes_of[i] = static_cast<unsigned char>(i * 7);
    std::vector<png_color> colormap(256, png_color{10, 20, 30});
    image.colormap_entries = 256;
    png_alloc_size_t size = 0;
    const void* map = (format & PNG_FORMAT_FLAG_COLORMAP) ? colormap.data() : nullptr;
    // The first call, with no buffer, only reports the size needed; the second call writes into a
    // buffer of that size.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map));
    Bytes bytes(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, map));
    bytes.resize(size);
    return bytes;
}

// The bitwise CRC-32 that PNG chunks carry. 0 - (crc & 1) is all ones when the low bit is set, so
// the polynomial is XORed in only then.
std::uint32_t crc32_of(const unsigned char* data, size_t size) {
    std::uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// An RGB picture with a transparent colour (a tRNS chunk after the header): libpng's reader
// offers it as RGBA, but the file is not RGBA.
Bytes rgb_with_transparent_colour() {
    Bytes png = png_in_format(PNG_FORMAT_RGB);
    // The length field is 6 data bytes, followed by the type and then three 16-bit samples 1, 2
    // and 3 naming the transparent colour.
    Bytes chunk{0, 0, 0, 6, 't', 'R', 'N', 'S', 0, 1, 0, 2, 0, 3};
    // The CRC covers the type and data but not the 4-byte length.
    std::uint32_t crc = crc32_of(chunk.data() + 4, chunk.size() - 4);
    for (int shift : {24, 16, 8, 0})
        chunk.push_back(static_cast<unsigned char>(crc >> shift));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end()); // signature 8 + IHDR 25
    return png;
}

} // namespace

// A stride of 256 is 64 pixels times 4 bytes; index 32 * 256 + 32 * 4 + 3 is the alpha byte of
// pixel (32, 32).
TEST(TrayIconImage, EmbeddedIconIs64SquareRgba) {
    auto icon = tray_icon_image();
    ASSERT_TRUE(icon) << icon.error().message;
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    EXPECT_EQ(icon->stride, 256);
    ASSERT_EQ(icon->rgba.size(), 64u * 256u);
    EXPECT_EQ(icon->rgba[3], 0);                       // a transparent corner
    EXPECT_EQ(icon->rgba[32 * 256 + 32 * 4 + 3], 255); // an opaque middle
}

TEST(TrayIconImage, Rgba8DecodesAsWritten) {
    auto icon = decode_tray_icon(png_in_format(PNG_FORMAT_RGBA));
    ASSERT_TRUE(icon) << icon.error().message;
    EXPECT_EQ(icon->width, 4);
    // 4 pixels times 4 bytes; the RGBA bytes come back unchanged, as written.
    EXPECT_EQ(icon->stride, 16);
    EXPECT_EQ(icon->rgba[1], 7);
    EXPECT_EQ(icon->rgba[63], 63 * 7 % 256);
}

TEST(TrayIconImage, OtherFormatsAreNotRgba) {
    struct Case {
        const char* name;
        Bytes png;
    } cases[] = {
        {"RGB", png_in_format(PNG_FORMAT_RGB)},
        {"16-bit RGBA", png_in_format(PNG_FORMAT_LINEAR_RGB_ALPHA)},
        {"palette", png_in_format(PNG_FORMAT_RGBA_COLORMAP)},
        {"grey and alpha", png_in_format(PNG_FORMAT_GA)},
        {"RGB with a transparent colour", rgb_with_transparent_colour()},
    };
    for (const auto& c : cases) {
        auto icon = decode_tray_icon(c.png);
        ASSERT_FALSE(icon) << c.name;
        EXPECT_EQ(icon.error().message, "the tray icon isn't RGBA") << c.name;
    }
}

TEST(TrayIconImage, BrokenBytesGiveTheDecodersText) {
    Bytes rgba = png_in_format(PNG_FORMAT_RGBA);
    Bytes truncated(rgba.begin(), rgba.begin() + rgba.size() / 2);
    Bytes bad_data = rgba;
    // The last 12 bytes are IEND and the 4 before them are the IDAT CRC, so offset -20 falls
    // inside the pixel data.
    bad_data[bad_data.size() - 20] ^= 0xff; // inside the compressed pixels: the checksum fails
    struct Case {
        const char* name;
        Bytes png;
    } cases[] = {
        {"not a PNG", {'n', 'o', 't', ' ', 'p', 'n', 'g'}},
        {"empty", {}},
        {"truncated", truncated},
        {"damaged pixels", bad_data},
    };
    for (const auto& c : cases) {
        auto icon = decode_tray_icon(c.png);
        ASSERT_FALSE(icon) << c.name;
        EXPECT_FALSE(icon.error().message.empty()) << c.name;
        // Decoder errors must differ from the format message, so a caller can tell a broken file
        // from a wrong format.
        EXPECT_NE(icon.error().message, "the tray icon isn't RGBA") << c.name;
    }
}
