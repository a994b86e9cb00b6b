#pragma once

#include "shell/window/window.h"

#include <expected>
#include <span>
#include <string>

namespace tarnwick::shell::window {

struct PngIconError {
    enum class Kind {
        Broken, // libpng could not read it; `message` is libpng's text
        NotRgba // a readable PNG, but not 8-bit RGBA
    };
    Kind kind;
    std::string message;
};

// Decodes a PNG that is 8-bit RGBA (colour type 6, bit depth 8) as it stands, without
// conversions: RGB, grey, palette and 16-bit images are refused, even where libpng could expand
// them, so a wrong file is noticed rather than shown converted. Any thread.
std::expected<Icon, PngIconError> decode_png_icon(std::span<const unsigned char> png);

} // namespace tarnwick::shell::window
