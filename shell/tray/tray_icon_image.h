#pragma once

#include "core/error.h"
#include "shell/window/window.h"

#include <span>

namespace tarnwick::shell {

// The embedded 64 x 64 tray icon as RGBA pixels. Any thread.
core::Result<window::Icon> tray_icon_image();

// The same for any PNG: libpng's text when it does not decode, "the tray icon isn't RGBA" when
// it is not 8-bit RGBA.
core::Result<window::Icon> decode_tray_icon(std::span<const unsigned char> png);

} // namespace tarnwick::shell
