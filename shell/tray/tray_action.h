#pragma once

#include <cstdint>

namespace tarnwick::shell {

// What a tray menu item asks for.
enum class TrayAction : std::uint8_t {
    Open = 0,
    ToggleAutostart = 1,
    ToggleMinimizeToTray = 2,
    CheckForUpdates = 3,
    Quit = 4
};

} // namespace tarnwick::shell
