/*
 * Tests the descriptor-limit raise: first raised_soft_limit as a pure function of the current
 * limits and a ceiling, then raise_descriptor_limit against the process's real limit, which the
 * test puts back afterwards.
 */
#include "core/descriptor_limit.h"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOneWithinTheCeiling) {
    struct Case {
        rlimit current;
        rlim_t ceiling;
        rlim_t wanted;
    };
    // The wanted value is the hard limit capped at the ceiling, with an infinite hard limit taking
    // the ceiling, and never below the current soft limit.
    const Case cases[] = {
        {{1024, 524288}, 1048576, 524288},         // the usual desktop
        {{1024, RLIM_INFINITY}, 1048576, 1048576}, // unlimited is refused for descriptors
        {{1024, 4194304}, 1048576, 1048576},       // above what the kernel lets a process have
        {{1024, 1024}, 1048576, 1024},             // nothing to raise
        {{65536, 65536}, 4096, 65536},             // never lowered
    };
    for (const auto& c : cases)
        EXPECT_EQ(raised_soft_limit(c.current, c.ceiling), c.wanted)
            << c.current.rlim_cur << "/" << c.current.rlim_max;
}

TEST(DescriptorLimit, TheSoftLimitEndsAtTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered{std::min<rlim_t>(saved.rlim_max, 256), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, now.rlim_cur);
    EXPECT_GE(now.rlim_cur, lowered.rlim_cur);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    if (saved.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(saved.rlim_max, 1024 * 1024));
    }
}

} // namespace
} // namespace tarnwick::core
