#pragma once

#include "core/settings.h"
#include "shell/window/window.h"

// What the settings keep of the main window between runs.
namespace tarnwick::shell {

// The window's normal geometry from its scale factor and logical position and size, after the
// round trip through physical pixels.
core::WindowGeometry geometry_to_save(int scale, window::LogicalPosition position, window::LogicalSize size);

// Writes the window state into the settings (not the file); unchanged while minimised or in
// full screen, and the geometry kept while maximised. Main thread only.
void save_window_geometry(const window::Window& window, core::Settings& settings);

} // namespace tarnwick::shell
