#pragma once

// The program's own screen-share picker, driven with real clicks as a person would.

#include "shell/tests/harness/program.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::testing {

inline constexpr const char* PICKER_TITLE = "Screen Share";
// Where the picker's tabs are across its header.
inline constexpr int APPLICATIONS_TAB = 79;
inline constexpr int SCREEN_TAB = 215;
inline constexpr int DEVICES_TAB = 331;

// Clicks the page in window `main` and waits for the picker window over it, and for its page to
// have asked for the sources (so that it takes keys). `listings` counts the "capture sources in"
// lines logged so far.
inline std::optional<std::string> ask_to_share(const std::string& main, const std::function<size_t()>& listings) {
    using namespace std::chrono_literals;
    size_t before = listings();
    x11::click(main, 500, 350);
    auto picker = x11::wait_for_window(PICKER_TITLE, 10s);
    if (picker && !eventually([&] { return listings() > before; }, 10s))
        return std::nullopt;
    return picker;
}

// Clicks a tab of the picker (the centre of its button), then its first tile.
inline void pick(const std::string& picker, int tab_x) {
    using namespace std::chrono_literals;
    x11::click(picker, tab_x, 28);
    std::this_thread::sleep_for(300ms);
    x11::click(picker, 128, 126);
}

} // namespace tarnwick::testing
