#include "shell/window/png_icon.h"

#include <png.h>

namespace tarnwick::shell::window {

static constexpr std::size_t IHDR_BIT_DEPTH = 24;
static constexpr std::size_t IHDR_COLOUR_TYPE = 25;
static constexpr unsigned char COLOUR_TYPE_RGBA = 6;

// libpng's simplified reader calls an RGB image with a transparency chunk RGBA too, so the
// header's own fields decide. libpng has already checked that the file opens with IHDR.
static bool header_says_rgba8(std::span<const unsigned char> png) {
    return png.size() > IHDR_COLOUR_TYPE && png[IHDR_BIT_DEPTH] == 8 &&
           png[IHDR_COLOUR_TYPE] == COLOUR_TYPE_RGBA;
}

static std::unexpected<PngIconError> broken(png_image& image) {
    PngIconError error{PngIconError::Kind::Broken, image.message};
    png_image_free(&image);
    return std::unexpected(std::move(error));
}

std::expected<Icon, PngIconError> decode_png_icon(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return broken(image);
    if (image.format != PNG_FORMAT_RGBA || !header_says_rgba8(png)) {
        png_image_free(&image);
        return std::unexpected(PngIconError{PngIconError::Kind::NotRgba, "not an 8-bit RGBA image"});
    }
    Icon icon{{}, int(image.width), int(image.height), int(PNG_IMAGE_ROW_STRIDE(image))};
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr))
        return broken(image);
    return icon;
}

} // namespace tarnwick::shell::window
