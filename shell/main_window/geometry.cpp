/*
 * Turns the main window's logical position and size into the geometry the settings keep, and
 * decides when that geometry is written. Each value is scaled to physical pixels, rounded and
 * clamped to the range of a 32-bit integer (unsigned for sizes), then divided back to logical
 * units. save_window_geometry leaves the settings alone while minimised or in full screen, and
 * keeps the old geometry while maximised.
 */
#include "shell/main_window/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnwick::shell {

// For example, logical 100.3 at scale 2 gives round(200.6) = 201 physical pixels, which comes back
// as 100.5.
static double round_trip(double logical, int scale, double low, double high) {
    double physical = std::clamp(std::round(logical * scale), low, high);
    return physical / scale;
}

core::WindowGeometry geometry_to_save(int scale, window::LogicalPosition position, window::LogicalSize size) {
    constexpr double int_low = std::numeric_limits<std::int32_t>::min();
    constexpr double int_high = std::numeric_limits<std::int32_t>::max();
    constexpr double size_high = std::numeric_limits<std::uint32_t>::max();
    // A scale of 0 or below counts as 1, so round_trip never divides by zero or flips a sign.
    scale = std::max(scale, 1);
    return core::WindowGeometry{
        float(round_trip(position.x, scale, int_low, int_high)),
        float(round_trip(position.y, scale, int_low, int_high)),
        float(round_trip(size.width, scale, 0, size_high)),
        float(round_trip(size.height, scale, 0, size_high)),
    };
}

void save_window_geometry(const window::Window& window, core::Settings& settings) {
    if (window.is_minimized() || window.is_fullscreen())
        return;
    settings.maximized = window.is_maximized();
    // The maximised flag is written first, so the geometry from before maximising stays saved as
    // the one to restore.
    if (settings.maximized)
        return;
    settings.window = geometry_to_save(window.scale_factor(), window.outer_position(), window.inner_size());
}

} // namespace tarnwick::shell
