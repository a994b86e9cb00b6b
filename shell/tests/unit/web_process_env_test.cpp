#include "shell/webview/web_process_env.h"

#include <gtest/gtest.h>

using tarnwick::shell::webview::web_process_tunables;

static constexpr const char* PINNED =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864";

TEST(WebProcessTunables, PinsTheThresholdsAndKeepsWhatTheUserSet) {
    struct Case {
        const char* current;
        std::string expected;
    } cases[] = {
        {nullptr, PINNED},
        {"", PINNED},
        {"glibc.malloc.arena_max=2", std::string("glibc.malloc.arena_max=2:") + PINNED},
        // The user's own threshold wins, and a second start (a restart after an update) adds nothing.
        {"glibc.malloc.trim_threshold=0", "glibc.malloc.trim_threshold=0"},
        {"glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096",
         "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096"},
        {PINNED, PINNED},
        // A name that only starts like ours is another tunable.
        {"glibc.malloc.mmap_threshold_x=1", std::string("glibc.malloc.mmap_threshold_x=1:") + PINNED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_process_tunables(c.current), c.expected) << (c.current ? c.current : "(unset)");
}
