// The end-to-end harness's own safety: a program that never started, or has been reaped, is
// never signalled.
#define TARNWICK_TEST_PROGRAM "/nonexistent/tarnwick-test"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;

TEST(Harness, SignalsOnlyAProcessThatRunsStill) {
    struct Case {
        pid_t pid;
        bool reaped;
        std::optional<pid_t> target;
    };
    for (auto [pid, reaped, target] :
         {Case{-1, false, {}}, Case{0, false, {}}, Case{4242, true, {}}, Case{4242, false, 4242}})
        EXPECT_EQ(signal_target(pid, reaped), target) << pid << " " << reaped;
}

TEST(Harness, AProgramThatCannotStartIsNotRunning) {
    ProgramHome home{"http://127.0.0.1:1"};
    Program program(home, {});
    EXPECT_LE(program.pid(), 0);
    EXPECT_FALSE(program.running());
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(100)), std::nullopt);
}
