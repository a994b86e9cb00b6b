#pragma once

#include "core/settings.h"
#include "shell/tray/tray_action.h"
#include "shell/tray/tray_menu.h"

#include <optional>
#include <string>

// The two switches of the tray menu. A check item flips its own mark when clicked; these put the
// mark back to the real state afterwards, so a change that failed shows the unchanged state.
namespace tarnwick::shell {

class Tray;

// Absent where the install cannot start with the system, else the autostart entry's state.
// Reads the file system on every call.
AutostartItem autostart_item();

struct AutostartToggle {
    bool checked;                       // the entry's state read after the change
    std::optional<std::string> failure; // the change's error text
};

// Switches the autostart entry to the opposite of its current state.
AutostartToggle toggle_autostart();

// Flips `minimize_to_tray` and saves the settings (a failed save is ignored). Gives the new value.
bool toggle_minimize_to_tray(core::Settings& settings);

// The two toggles as the tray's action handler does them: the change, the warning "start with
// the system: {}" on a failed autostart change, then the mark on `tray` (when there is one).
// False, doing nothing, for the other actions. Main thread.
bool handle_tray_toggle(TrayAction action, core::Settings& settings, Tray* tray);

} // namespace tarnwick::shell
