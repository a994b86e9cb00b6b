/*
 * Tests for the reload plan that follows each end of the web process, and for the address that is
 * reloaded. plan_reload takes the streak of ends so far and how long the page ran after its last
 * reload (nullopt if it was never reloaded), and returns the new streak and the pause before
 * reloading. A page that ran 60 s, or was never reloaded, starts a new streak of 1 with no pause.
 */
#include "shell/main_window/web_process_recovery.h"

#include <gtest/gtest.h>

using namespace tarnwick::shell;
using namespace std::chrono_literals;

// The pause for a streak of n from 2 upward is 2^(n-2) s, so a streak of 2 waits 1 s and 6 waits
// 16 s; 7 would be 32 s and is held at 30 s. A run of 59999 ms still continues the streak, and a
// streak of 4294967295 becomes 65 instead of wrapping.
TEST(PlanReload, AtOnceThenDoublingUpToThirtySecondsWhileThePageKeepsEnding) {
    struct Case {
        const char* name;
        unsigned ends_before;
        std::optional<std::chrono::milliseconds> ran;
        unsigned ends;
        std::chrono::milliseconds pause;
    } cases[] = {
        {"first end, never reloaded", 0, std::nullopt, 1, 0ms},
        {"ended again soon after the reload", 1, 2s, 2, 1s},
        {"third in a row", 2, 0ms, 3, 2s},
        {"fourth", 3, 10s, 4, 4s},
        {"fifth", 4, 1s, 5, 8s},
        {"sixth", 5, 1s, 6, 16s},
        {"seventh reaches the longest pause", 6, 1s, 7, 30s},
        {"and stays there", 40, 59999ms, 41, 30s},
        {"a count that would wrap", 4'294'967'295u, 1s, 65, 30s},
        {"a page that ran a minute is back", 9, 60s, 1, 0ms},
        {"long after", 9, 3h, 1, 0ms},
        {"no reload yet, however many ends", 5, std::nullopt, 1, 0ms},
    };
    for (const auto& c : cases) {
        ReloadPlan plan = plan_reload(c.ends_before, c.ran);
        EXPECT_EQ(plan.ends_in_a_row, c.ends) << c.name;
        EXPECT_EQ(plan.pause, c.pause) << c.name;
    }
}

// However fast a page ends after each load, the reloads of a long storm come 30 s apart.
TEST(PlanReload, AStormOfEndsAtEveryLoadStaysWithinTheBound) {
    unsigned ends = 0;
    std::optional<std::chrono::milliseconds> ran;
    std::chrono::milliseconds waited{0};
    // Each load feeds back the returned streak and a 100 ms run, so the streak never resets and
    // stays at 65 from the 65th load on. The pauses sum to 0+1+2+4+8+16 s for the first six loads
    // and 30 s for each of the other 94.
    for (int load = 0; load < 100; ++load) {
        ReloadPlan plan = plan_reload(ends, ran);
        EXPECT_EQ(plan.ends_in_a_row, std::min(load, 64) + 1);
        ends = plan.ends_in_a_row;
        waited += plan.pause;
        ran = 100ms;
    }
    EXPECT_EQ(waited, 0s + 1s + 2s + 4s + 8s + 16s + 94 * 30s);
}

// The shown address is reloaded, query and fragment included, only when it is an https app route
// on the origin. /developers, another host, http, about:, data: and an empty address all give the
// start URL.
TEST(AddressToReload, AnAppAddressItselfElseTheStartUrl) {
    constexpr const char* ORIGIN = "https://app.tarnwick.chat";
    constexpr const char* START = "https://app.tarnwick.chat/app";
    struct Case {
        const char* shown;
        const char* reloaded;
    } cases[] = {
        {"https://app.tarnwick.chat/channels/1/2?x=1#m", "https://app.tarnwick.chat/channels/1/2?x=1#m"},
        {"https://app.tarnwick.chat/login", "https://app.tarnwick.chat/login"},
        {"https://app.tarnwick.chat/developers", START},
        {"https://elsewhere.example/app", START},
        {"http://app.tarnwick.chat/app", START},
        {"about:blank", START},
        {"data:text/html,x", START},
        {"", START},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_to_reload(c.shown, ORIGIN, START), c.reloaded) << c.shown;
}
