/*
 * Tests config_dir, cache_dir and home_dir against a table of environment setups. Each case sets
 * or unsets six variables through ScopedEnv, an empty optional meaning unset.
 */
#include "core/dirs.h"
#include "core/tests/scoped_env.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;

namespace {

using Env = std::optional<std::string>;

// One row: the test's name, the six variables in the order they are set below, and the three paths
// expected.
struct DirCase {
    const char* name;
    Env tarnwick_config, tarnwick_cache, xdg_config, xdg_cache, home, userprofile;
    const char* config;
    const char* cache;
    const char* home_dir;
};

// clang-format off
const DirCase k_cases[] = {
    {"overrides_win_unchanged", "/t/conf", "rel/cache", "/x/c", "/x/k", "/h", {},
     "/t/conf", "rel/cache", "/h"},
    {"empty_overrides_ignored", "", "", "/x/c", "/x/k", "/h", {},
     "/x/c/tarnwick/native", "/x/k/tarnwick", "/h"},
    {"home_fallback", {}, {}, {}, {}, "/home/u", {},
     "/home/u/.config/tarnwick/native", "/home/u/.cache/tarnwick", "/home/u"},
    {"empty_xdg_ignored", {}, {}, "", "", "/home/u", {},
     "/home/u/.config/tarnwick/native", "/home/u/.cache/tarnwick", "/home/u"},
    {"userprofile_when_home_empty", {}, {}, {}, {}, "", "/p",
     "/p/.config/tarnwick/native", "/p/.cache/tarnwick", "/p"},
    {"relative_without_any_home", {}, {}, {}, {}, {}, {},
     "./.config/tarnwick/native", "./.cache/tarnwick", "."},
    {"relative_xdg_stays_relative", {}, {}, "cfg", "cch", {}, {},
     "cfg/tarnwick/native", "cch/tarnwick", "."},
    {"raw_bytes_kept", "/t/\xff\xfe", {}, {}, {}, "/h", {},
     "/t/\xff\xfe", "/h/.cache/tarnwick", "/h"},
};
// clang-format on

class Dirs : public testing::TestWithParam<DirCase> {};

// The rows show the precedence. A non-empty override is returned as given, even when relative, and
// empty values count as unset. Otherwise the XDG folders are used, then HOME, then USERPROFILE,
// then ".", with the app's subfolders appended.
TEST_P(Dirs, ResolveFromTheEnvironment) {
    const DirCase& c = GetParam();
    ScopedEnv env;
    env.set("TARNWICK_CONFIG_DIR", c.tarnwick_config);
    env.set("TARNWICK_CACHE_DIR", c.tarnwick_cache);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_CACHE_HOME", c.xdg_cache);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(config_dir().native(), c.config);
    EXPECT_EQ(cache_dir().native(), c.cache);
    EXPECT_EQ(home_dir().native(), c.home_dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dirs, testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
