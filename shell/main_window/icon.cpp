/*
 * Decodes the PNG logo embedded at build time into the window's icon; no icon when decoding fails.
 */
#include "shell/main_window/icon.h"

#include "shell/window/png_icon.h"
#include "shell_resources.h"

namespace tarnwick::shell {

std::optional<window::Icon> decode_icon(std::span<const unsigned char> png) {
    auto icon = window::decode_png_icon(png);
    if (!icon)
        return std::nullopt;
    return std::move(*icon);
}

std::optional<window::Icon> window_icon() {
    return decode_icon(resources::logo_png);
}

} // namespace tarnwick::shell
