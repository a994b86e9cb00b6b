#include "shell/main_window/icon.h"

#include "shell_resources.h"

#include <memory>
#include <png.h>

namespace tarnwick::shell {

namespace {

// Frees libpng's state on every way out of the decoder.
struct PngImageDeleter {
    void operator()(png_image* image) const { png_image_free(image); }
};

} // namespace

std::optional<window::Icon> decode_icon(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::nullopt;
    std::unique_ptr<png_image, PngImageDeleter> guard(&image);
    if (image.format != PNG_FORMAT_RGBA) // 8-bit RGBA only: no conversions
        return std::nullopt;
    window::Icon icon{{}, int(image.width), int(image.height), int(PNG_IMAGE_ROW_STRIDE(image))};
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr))
        return std::nullopt;
    return icon;
}

std::optional<window::Icon> window_icon() {
    return decode_icon(resources::logo_png);
}

} // namespace tarnwick::shell
