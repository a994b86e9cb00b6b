#pragma once

#include "core/update/update_state.h"

#include <nlohmann/json.hpp>
#include <string>

// How each update state looks to the user: the object the updater page gets, the tray's update
// item, and the updater window's place. Pure rules, any thread.
namespace tarnwick::shell {

// The state object for the updater page (sorted keys). `countdown` is used by Ready only: the
// check was interactive and the updater window is open as the state arrives. The package path
// and the download page's address never reach the page.
nlohmann::json update_state_object(const core::update::UpdateState& state, bool countdown);

// The tray's update item for a state.
struct UpdateItem {
    std::string text;
    bool enabled = true;

    bool operator==(const UpdateItem&) const = default;
};
UpdateItem update_item(const core::update::UpdateState& state);

// The text the tray's update item has before any state.
inline constexpr std::string_view CHECK_FOR_UPDATES = "Check for updates…";

// The script that hands the state object to the updater page; harmless before the page has run.
std::string updater_state_script(const nlohmann::json& state);

// Areas and sizes in physical pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PixelRect&) const = default;
};

inline constexpr int UPDATER_WIDTH = 380;
inline constexpr int UPDATER_HEIGHT = 470;

// The updater window's place: 380 × 470 logical pixels at `scale`, rounded, centred on `area`
// with each half rounded toward zero (it may start left of or above a smaller area).
PixelRect updater_rect(const PixelRect& area, double scale);

} // namespace tarnwick::shell
