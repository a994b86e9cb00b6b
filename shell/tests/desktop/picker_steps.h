#pragma once

// The program's own screen-share picker, driven with real clicks as a person would.

#include "capture/x11/display.h"
#include "shell/tests/harness/program.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tarnwick::testing {

inline constexpr const char* PICKER_TITLE = "Screen Share";
// Where the picker's tabs are across its header.
inline constexpr int APPLICATIONS_TAB = 79;
inline constexpr int SCREEN_TAB = 215;
inline constexpr int DEVICES_TAB = 331;

// The colour of the test pages' full-window button ("background:#2f7d5b"), and of the picker's
// selected tab.
inline constexpr std::array<int, 3> PAGE_BUTTON_COLOUR = {0x2f, 0x7d, 0x5b};
inline constexpr std::array<int, 3> SELECTED_TAB_COLOUR = {0x40, 0x42, 0x49};

// Waits until the screen shows `colour` at (x, y) of the window: a frame painted there. (Exact
// but for rounding: the picker's hovered tab differs from its selected one by six steps.)
inline bool wait_for_colour(const std::string& window, int x, int y, std::array<int, 3> colour,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto id = static_cast<uint32_t>(std::stoul(window));
    std::array<int, 3> seen{-1, -1, -1};
    bool shown = eventually(
        [&] {
            auto picture = capture::x11::capture_window_area(id, uint32_t(x), uint32_t(y), 1, 1);
            if (!picture || picture->rgba.size() < 3)
                return false;
            for (size_t i = 0; i < 3; ++i)
                seen[i] = picture->rgba[i];
            for (size_t i = 0; i < 3; ++i)
                if (std::abs(seen[i] - colour[i]) > 2)
                    return false;
            return true;
        },
        timeout);
    if (!shown)
        std::fprintf(stderr, "window %s shows %d,%d,%d at %d,%d, not %d,%d,%d\n", window.c_str(), seen[0],
                     seen[1], seen[2], x, y, colour[0], colour[1], colour[2]);
    return shown;
}

// Clicks the page in window `main` and waits for the picker window over it, and for its page to
// have asked for the sources (so that it takes keys). `listings` counts the "capture sources in"
// lines logged so far.
inline std::optional<std::string> ask_to_share(const std::string& main,
                                               const std::function<size_t()>& listings) {
    using namespace std::chrono_literals;
    size_t before = listings();
    x11::click(main, 500, 350);
    auto picker = x11::wait_for_window(PICKER_TITLE, 10s);
    if (picker && !eventually([&] { return listings() > before; }, 10s))
        return std::nullopt;
    return picker;
}

// Clicks a tab of the picker (the centre of its button), then, once the tab shows as selected
// (its list is drawn in the same frame), its first tile.
inline void pick(const std::string& picker, int tab_x) {
    x11::click(picker, tab_x, 28);
    EXPECT_TRUE(wait_for_colour(picker, tab_x, 15, SELECTED_TAB_COLOUR)) // the tab's top padding
        << "the picker never showed the tab at " << tab_x << " selected";
    x11::click(picker, 128, 126);
}

} // namespace tarnwick::testing
