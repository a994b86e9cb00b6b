/*
 * Decodes the embedded tray icon PNG into RGBA pixels and turns the PNG decoder's two failure
 * kinds into the program's error type.
 */
#include "shell/tray/tray_icon_image.h"

#include "shell/window/png_icon.h"
#include "shell_resources.h"

namespace tarnwick::shell {

core::Result<window::Icon> decode_tray_icon(std::span<const unsigned char> png) {
    auto icon = window::decode_png_icon(png);
    if (icon)
        return std::move(*icon);
    // A broken PNG keeps the decoder's own message; one that decodes but isn't RGBA gets a fixed
    // text.
    switch (icon.error().kind) {
    case window::PngIconError::Kind::Broken:
        return std::unexpected(core::Error{icon.error().message});
    case window::PngIconError::Kind::NotRgba:
        return core::make_error("the tray icon isn't RGBA");
    }
    std::unreachable();
}

core::Result<window::Icon> tray_icon_image() {
    return decode_tray_icon(resources::tray_icon_png);
}

} // namespace tarnwick::shell
