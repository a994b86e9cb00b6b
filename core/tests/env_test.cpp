/*
 * Checks that env_is_one is on only when the value is exactly "1": unset, empty, padded, zero-led
 * and word values are all off.
 */
#include "core/env.h"
#include "core/tests/scoped_env.h"

#include <gtest/gtest.h>

TEST(EnvSwitch, OnlyExactlyOneCounts) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    for (const auto& [value, on] :
         {Case{"1", true}, Case{std::nullopt, false}, Case{"", false}, Case{"01", false}, Case{"1 ", false},
          Case{" 1", false}, Case{"true", false}, Case{"0", false}}) {
        ScopedEnv env;
        env.set("TARNWICK_TEST_SWITCH", value);
        EXPECT_EQ(tarnwick::core::env_is_one("TARNWICK_TEST_SWITCH"), on) << value.value_or("(unset)");
    }
}
