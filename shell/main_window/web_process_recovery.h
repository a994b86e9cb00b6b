#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// How the main web view comes back after its web process ended: the page it showed is loaded
// again, at once the first time, then after a pause that doubles while the page keeps ending soon
// after it came back, so a page that ends at every load is not reloaded more than once a
// RELOAD_LONGEST_PAUSE.
namespace tarnwick::shell {

// A page that ran this long since its reload counts as back: its next end reloads at once.
inline constexpr std::chrono::seconds RELOAD_STEADY_RUN{60};
inline constexpr std::chrono::seconds RELOAD_FIRST_PAUSE{1};
inline constexpr std::chrono::seconds RELOAD_LONGEST_PAUSE{30};

struct ReloadPlan {
    unsigned ends_in_a_row; // this end included
    std::chrono::milliseconds pause;
};

// The plan for one end, from the ends in a row before it and how long the page ran between its
// last reload and this end (none before the first reload).
ReloadPlan plan_reload(unsigned ends_in_a_row, std::optional<std::chrono::milliseconds> ran_since_reload);

// What to load again: the address the view showed when it is a page of the app, else the start URL.
std::string address_to_reload(std::string_view shown, std::string_view origin, std::string_view start_url);

} // namespace tarnwick::shell
