#pragma once

#include "shell/tray/tray_action.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::shell {

// The start-with-the-system item: absent where the install cannot start with the system (a
// Flatpak), else checked when the autostart entry is on.
enum class AutostartItem { Absent, Unchecked, Checked };

enum class TrayEntryKind { Item, CheckItem, Separator };

// One line of the tray menu. Separators have an empty id and text.
struct TrayMenuEntry {
    std::string id;
    TrayEntryKind kind;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

// The menu, top to bottom: the disabled title with the version, "Open Tarnwick", the two check
// items, the update item and "Quit Tarnwick", with separators between the groups.
std::vector<TrayMenuEntry> tray_menu(std::string_view version, bool keep, AutostartItem autostart);

// The action a menu id stands for; none for the title and anything unknown.
std::optional<TrayAction> tray_action_for(std::string_view id);

} // namespace tarnwick::shell
