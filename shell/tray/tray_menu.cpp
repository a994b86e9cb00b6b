/*
 * Builds the tray menu as plain data and maps item ids back to actions: the Tray makes a GTK
 * widget for each entry and passes the id of a clicked item to tray_action_for.
 */
#include "shell/tray/tray_menu.h"

#include <fmt/format.h>

namespace tarnwick::shell {

// All separators share the empty id, so none can be found by id; the Tray keeps no item record for
// them.
static TrayMenuEntry separator() {
    return {"", TrayEntryKind::Separator, "", true, false};
}

std::vector<TrayMenuEntry> tray_menu(std::string_view version, bool keep, AutostartItem autostart) {
    std::vector<TrayMenuEntry> menu{
        {"title", TrayEntryKind::Item, fmt::format("Tarnwick {}", version), false, false},
        {"open", TrayEntryKind::Item, "Open Tarnwick", true, false},
        separator(),
    };
    // With Absent there is no autostart line, so setting its check mark later finds no item and
    // does nothing.
    if (autostart != AutostartItem::Absent)
        menu.push_back({"autostart", TrayEntryKind::CheckItem, "Start Tarnwick when you sign in", true,
                        autostart == AutostartItem::Checked});
    menu.push_back({"keep", TrayEntryKind::CheckItem, "Minimize and close to the tray", true, keep});
    menu.push_back(separator());
    menu.push_back({"update", TrayEntryKind::Item, "Check for updates\u2026", true, false});
    menu.push_back(separator());
    menu.push_back({"quit", TrayEntryKind::Item, "Quit Tarnwick", true, false});
    return menu;
}

// The ids must match those tray_menu gives; "title" and separators fall through to none.
std::optional<TrayAction> tray_action_for(std::string_view id) {
    if (id == "open")
        return TrayAction::Open;
    if (id == "autostart")
        return TrayAction::ToggleAutostart;
    if (id == "keep")
        return TrayAction::ToggleMinimizeToTray;
    if (id == "update")
        return TrayAction::CheckForUpdates;
    if (id == "quit")
        return TrayAction::Quit;
    return std::nullopt;
}

} // namespace tarnwick::shell
