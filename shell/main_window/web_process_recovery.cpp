#include "shell/main_window/web_process_recovery.h"

#include "core/routes.h"

#include <algorithm>

namespace tarnwick::shell {

// Past this the pause is the longest anyway; the count stops growing so it never wraps.
static constexpr unsigned MOST_ENDS_COUNTED = 64;

ReloadPlan plan_reload(unsigned ends_in_a_row, std::optional<std::chrono::milliseconds> ran_since_reload) {
    using std::chrono::milliseconds;
    bool back = !ran_since_reload || *ran_since_reload >= RELOAD_STEADY_RUN;
    unsigned ends = back ? 1 : std::min(ends_in_a_row, MOST_ENDS_COUNTED) + 1;
    if (ends == 1)
        return {ends, milliseconds(0)};
    // 1 s, 2 s, 4 s, ... from the second end in a row; the shift stays below the longest pause.
    milliseconds pause = milliseconds(RELOAD_FIRST_PAUSE) * (1u << std::min(ends - 2, 5u));
    return {ends, std::min(pause, milliseconds(RELOAD_LONGEST_PAUSE))};
}

// about:blank passes as an app URL for navigations; as a page to come back to it is none.
std::string address_to_reload(std::string_view shown, std::string_view origin, std::string_view start_url) {
    bool app_page = !shown.starts_with("about:") && core::is_app_url(shown, origin);
    return std::string(app_page ? shown : start_url);
}

} // namespace tarnwick::shell
