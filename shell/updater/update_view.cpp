/*
 * Turns an update state into what the user sees. update_state_object and update_item each visit
 * the state variant once: the first builds the updater page's JSON object, the second the tray
 * item's text and enabled flag. updater_state_script wraps that object in a call for the page, and
 * updater_rect centres the scaled updater window on an area. No function keeps state, so callers
 * may use them in any order and from any thread.
 */
#include "shell/updater/update_view.h"

#include "core/build_config.h"

#include <cmath>
#include <fmt/format.h>
#include <type_traits>

namespace tarnwick::shell {

namespace update = core::update;
using nlohmann::json;

// Only the checking and uptodate objects carry the running build's version as "current". Available
// goes to the page as state "notify", and the final branch takes whatever alternative is left,
// reading its error member into "failed".
json update_state_object(const update::UpdateState& state, bool countdown) {
    const std::string current(core::build_config::VERSION);
    return std::visit(
        [&](const auto& item) -> json {
            using S = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<S, update::Checking>)
                return {{"current", current}, {"state", "checking"}};
            else if constexpr (std::is_same_v<S, update::UpToDate>)
                return {{"current", current}, {"state", "uptodate"}};
            else if constexpr (std::is_same_v<S, update::Downloading>)
                return {{"done", item.done},
                        {"notes", item.notes},
                        {"state", "downloading"},
                        {"total", item.total},
                        {"version", item.version}};
            else if constexpr (std::is_same_v<S, update::Ready>)
                return {{"countdown", countdown},
                        {"notes", item.notes},
                        {"state", "ready"},
                        {"version", item.version}};
            else if constexpr (std::is_same_v<S, update::Available>)
                return {{"notes", item.notes}, {"state", "notify"}, {"version", item.version}};
            else
                return {{"error", item.error}, {"state", "failed"}};
        },
        state);
}

// The item is disabled while a check or a download is under way. Ready and Available enable it
// with their own text, and every other state falls back to the text the item starts with.
UpdateItem update_item(const update::UpdateState& state) {
    return std::visit(
        [](const auto& item) -> UpdateItem {
            using S = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<S, update::Checking>)
                return {"Checking for updates…", false};
            else if constexpr (std::is_same_v<S, update::Downloading>)
                return {fmt::format("Downloading Tarnwick {}…", item.version), false};
            else if constexpr (std::is_same_v<S, update::Ready>)
                return {"Restart to update", true};
            else if constexpr (std::is_same_v<S, update::Available>)
                return {fmt::format("Tarnwick {} is out: download", item.version), true};
            else
                return {std::string(CHECK_FOR_UPDATES), true}; // up to date, failed
        },
        state);
}

// The replace handler puts U+FFFD in place of invalid UTF-8 in notes or errors instead of
// throwing. The __updater guard turns the script into a no-op until the page has defined its
// function.
std::string updater_state_script(const json& state) {
    return "window.__updater && window.__updater(" +
           state.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

// Example: scale 1.5 gives 570 × 705. On area {0, 0, 1000, 600}, x = (1000 − 570) / 2 = 215 and y
// = (600 − 705) / 2 = −52, rounded toward zero.
PixelRect updater_rect(const PixelRect& area, double scale) {
    int width = static_cast<int>(std::lround(UPDATER_WIDTH * scale));
    int height = static_cast<int>(std::lround(UPDATER_HEIGHT * scale));
    // Integer division rounds toward zero, also for an area smaller than the window.
    return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

} // namespace tarnwick::shell
