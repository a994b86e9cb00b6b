#pragma once

#include "shell/window/window.h"

#include <optional>
#include <span>

// The program's icon, embedded at build time.
namespace tarnwick::shell {

// An 8-bit RGBA PNG, decoded; none for any other kind of image or for broken bytes.
std::optional<window::Icon> decode_icon(std::span<const unsigned char> png);

// The embedded logo, decoded.
std::optional<window::Icon> window_icon();

} // namespace tarnwick::shell
