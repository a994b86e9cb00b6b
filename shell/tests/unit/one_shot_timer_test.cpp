/*
 * Checks OneShotTimer on the default GLib main context by starting timers and then spinning the
 * loop with run_for for longer than their delay. Each test then checks that a timer fires once,
 * that stopping or destroying it cancels the callback, and that a restart replaces the pending
 * callback.
 */
#include "shell/one_shot_timer.h"

#include <gtest/gtest.h>
#include <memory>

using namespace tarnwick::shell;

// Runs the default main context for `ms`.
static void run_for(guint ms) {
    bool done = false;
    g_timeout_add(
        ms,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
}

TEST(OneShotTimer, FiresOnceAndNeverAfterItsOwnerIsGone) {
    // The increments 1, 100 and 1000 tell the callbacks apart, so a total of 1 proves that only
    // the kept timer fired.
    int fired = 0;
    OneShotTimer kept;
    kept.start(10, [&] { ++fired; });
    auto dropped = std::make_unique<OneShotTimer>();
    dropped->start(10, [&] { fired += 100; });
    dropped.reset();
    OneShotTimer stopped;
    stopped.start(10, [&] { fired += 1000; });
    stopped.stop();
    run_for(60);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(kept.pending());
}

TEST(OneShotTimer, StartingAgainReplacesWhatWasPendingAndMayHappenFromTheCallback) {
    int first = 0, second = 0;
    OneShotTimer timer;
    timer.start(10, [&] { ++first; });
    // This replaces the first callback, so first stays 0. On its first run the callback restarts
    // the timer, which gives a second firing and makes second equal 2. After that nothing is left
    // pending.
    timer.start(10, [&] {
        ++second;
        if (second == 1)
            timer.start(10, [&] { ++second; });
    });
    // 80 ms covers the two 10 ms periods, with room to spare.
    run_for(80);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(timer.pending());
}
