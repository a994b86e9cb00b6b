#pragma once

#include <cstdint>

// Where the picker window goes: centred on the main window, a little smaller than it, between a
// least and a largest size.
namespace tarnwick::shell {

// The main window as the window layer last recorded it, in logical pixels, with its integer
// scale factor (positive and finite).
struct MainWindowFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
};

// In physical pixels.
struct PickerGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PickerGeometry&) const = default;
};

// 48 pixels less than the main window each way, at most 732 x 592 and at least 360 x 320 (all
// times the scale), centred; a main window smaller than the least size is overhung on both sides.
PickerGeometry picker_geometry(const MainWindowFrame& main);

} // namespace tarnwick::shell
