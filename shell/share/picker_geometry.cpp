/*
 * Computes the picker's rectangle in physical pixels from the main window's logical frame. Each
 * value is scaled and rounded with saturation. Each side is reduced by the margin and held between
 * the least and the largest size, and the result is centred on the main window.
 */
#include "shell/share/picker_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::shell {

// std::round rounds halves away from zero; NaN counts as 0.
static std::int64_t rounded(double value, double low, double high) {
    // Casting NaN to an integer is undefined, so NaN is handled before the clamp and the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(value), low, high));
}

static std::int32_t physical_coordinate(double logical, double scale) {
    return static_cast<std::int32_t>(rounded(logical * scale, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max()));
}

static std::uint32_t physical_length(double logical, double scale) {
    return static_cast<std::uint32_t>(rounded(logical * scale, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The main window's side less the margin, then limited to the picker's largest and least size.
static std::uint32_t picker_side(std::uint32_t side, std::uint32_t margin, std::uint32_t largest,
                                 std::uint32_t least) {
    // A side no larger than the margin gives 0 here instead of wrapping around; the least size
    // then lifts it.
    std::uint32_t inner = side > margin ? side - margin : 0;
    // The least size is applied last, so it wins over the largest size if the two ever cross.
    return std::max(std::min(inner, largest), least);
}

static std::int32_t centred(std::int32_t start, std::uint32_t outer, std::uint32_t inner) {
    // This is negative when the picker is larger than the main window. For example, a width of 300
    // and a picker of 360 give -30, so the picker overhangs both sides equally. The division
    // truncates toward zero.
    std::int64_t offset = (static_cast<std::int64_t>(outer) - static_cast<std::int64_t>(inner)) / 2;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        start + offset, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

PickerGeometry picker_geometry(const MainWindowFrame& main) {
    double s = main.scale;
    std::int32_t x = physical_coordinate(main.x, s);
    std::int32_t y = physical_coordinate(main.y, s);
    std::uint32_t width = physical_length(main.width, s);
    std::uint32_t height = physical_length(main.height, s);
    std::uint32_t margin = physical_length(48, s);
    // For example, at scale 2 a main window 1600 logical pixels wide is 3200 physical. The margin
    // is 96, which leaves 3104, and the largest size caps the picker at 1464.
    std::uint32_t picker_width = picker_side(width, margin, physical_length(732, s), physical_length(360, s));
    std::uint32_t picker_height =
        picker_side(height, margin, physical_length(592, s), physical_length(320, s));
    return {centred(x, width, picker_width), centred(y, height, picker_height), picker_width, picker_height};
}

} // namespace tarnwick::shell
