/*
 * Carries out the two check-item actions: each changes the real setting, and the mark put on the
 * menu comes from the value read back or returned afterwards, not from the click.
 */
#include "shell/tray/tray_toggles.h"

#include "core/autostart.h"
#include "core/log.h"
#include "shell/tray/tray.h"

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

AutostartItem autostart_item() {
    if (!core::autostart_supported())
        return AutostartItem::Absent;
    return core::autostart_enabled() ? AutostartItem::Checked : AutostartItem::Unchecked;
}

AutostartToggle toggle_autostart() {
    // The wanted state comes from one read; checked comes from a second read after set_autostart,
    // so on failure it shows the entry's actual state.
    auto wanted = core::autostart_enabled() ? core::AutostartSwitch::Off : core::AutostartSwitch::On;
    auto changed = core::set_autostart(wanted);
    AutostartToggle toggle{core::autostart_enabled(), std::nullopt};
    if (!changed)
        toggle.failure = std::move(changed.error().message);
    return toggle;
}

bool toggle_minimize_to_tray(core::Settings& settings) {
    // The flip lands in memory before the save, so it holds for this run even when saving fails;
    // that failure is only logged.
    settings.minimize_to_tray = !settings.minimize_to_tray;
    if (auto saved = core::save_settings(settings); !saved)
        TW_INFO("tarnwick_native", "couldn't save the settings: {}", saved.error().message);
    return settings.minimize_to_tray;
}

bool handle_tray_toggle(TrayAction action, core::Settings& settings, Tray* tray) {
    switch (action) {
    case TrayAction::ToggleAutostart: {
        auto toggle = toggle_autostart();
        if (toggle.failure)
            TW_WARN(LOG_TARGET, "start with the system: {}", *toggle.failure);
        // With no tray the setting still changes; only the mark is skipped.
        if (tray)
            tray->set_autostart_checked(toggle.checked);
        return true;
    }
    case TrayAction::ToggleMinimizeToTray: {
        bool keep = toggle_minimize_to_tray(settings);
        if (tray)
            tray->set_keep_checked(keep);
        return true;
    }
    case TrayAction::Open:
    case TrayAction::CheckForUpdates:
    case TrayAction::Quit:
        return false;
    }
    std::unreachable();
}

} // namespace tarnwick::shell
