/*
 * Table tests for capture source helpers: `is_x11_session` over a fake environment lookup,
 * `parse_source_id`, `screen_sources` over FakeMonitors callbacks, `logical_side`, and thumbnail
 * worker and chunk sizing. Each row pairs inputs with the expected result, and failures print the
 * inputs.
 */
#include "capture/sources.h"

#include <gtest/gtest.h>
#include <map>

namespace tarnwick::capture {
namespace {

struct SessionCase {
    std::map<std::string, std::string> env;
    bool expected;
};

// The cases show that DISPLAY must be present, though it may be empty. A present WAYLAND_DISPLAY,
// even empty, gives false. "wayland" in XDG_SESSION_TYPE is matched in any case but not trimmed,
// and XDG_SESSION_TYPE alone without DISPLAY gives false.
TEST(IsX11Session, FollowsTheEnvironment) {
    const SessionCase cases[] = {
        {{{"DISPLAY", ":0"}}, true},
        {{{"DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}}, true},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "Wayland"}}, false},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "WAYLAND"}}, false},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland "}}, true},
        {{{"XDG_SESSION_TYPE", "x11"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Absent names give nullopt, kept distinct from an empty value.
        bool result = is_x11_session([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        });
        std::string described;
        for (const auto& [name, value] : c.env)
            described += name + "='" + value + "' ";
        EXPECT_EQ(result, c.expected) << described;
    }
}

struct IdCase {
    const char* id;
    std::optional<SourceRef> expected;
};

// A number may carry a leading "+" and leading zeros and reach 4294967295. A minus sign, a space,
// a second colon, an overflow, or a kind in other case is refused.
TEST(ParseSourceId, AcceptsOnlyKnownKindsAndPlainNumbers) {
    const IdCase cases[] = {
        {"screen:65", SourceRef{SourceKind::Screen, 65}},
        {"screen:+65", SourceRef{SourceKind::Screen, 65}},
        {"window:4294967295", SourceRef{SourceKind::Window, 4294967295u}},
        {"window:007", SourceRef{SourceKind::Window, 7}},
        {"window:1:2", std::nullopt},
        {"screen:", std::nullopt},
        {"screen:+", std::nullopt},
        {"screen:-", std::nullopt},
        {"screen:-1", std::nullopt},
        {"screen:4294967296", std::nullopt},
        {"screen:99999999999999999999999", std::nullopt},
        {"screen: 1", std::nullopt},
        {"Screen:65", std::nullopt},
        {"display:65", std::nullopt},
        {"65", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_source_id(c.id), c.expected) << c.id;
}

// Monitor facts as a table: a monitor whose info is missing cannot be read; with
// `primary_unreadable` every third request for a monitor's info (the one for its primary flag) fails.
struct FakeMonitors {
    std::vector<uint32_t> ids;
    std::map<uint32_t, x11::MonitorInfo> info;
    std::optional<float> scale;
    bool primary_unreadable = false;
    // Counts info requests per monitor. It is mutable so the const `queries()` callbacks can
    // count, and with `primary_unreadable` the third, sixth and later requests for one id fail.
    mutable std::map<uint32_t, int> asked;

    // The callbacks, in order, give monitor ids, per-monitor info, scale and output name. They
    // capture `this`, so the FakeMonitors must outlive the returned queries.
    MonitorQueries queries() const {
        return {
            [this]() -> core::Result<std::vector<uint32_t>> { return ids; },
            [this](uint32_t id) -> core::Result<x11::MonitorInfo> {
                auto it = info.find(id);
                if (it == info.end() || (primary_unreadable && ++asked[id] % 3 == 0))
                    return core::make_error("no monitor {}", id);
                return it->second;
            },
            [this]() -> core::Result<float> {
                if (!scale)
                    return core::make_error("no scale");
                return *scale;
            },
            [](uint32_t id) -> core::Result<std::string> {
                // Output names fail only for id 3, which in the first test also has no info.
                if (id == 3)
                    return core::make_error("no output");
                return "OUT-" + std::to_string(id);
            },
        };
    }
};

// Monitor 3 is dropped, primary monitor 2 moves to the front, the rest keep list order, and names
// use each monitor's own id.
TEST(ScreenSources, OrdersPrimaryFirstAndKeepsPositions) {
    FakeMonitors monitors{
        {1, 2, 3, 4}, {{1, {1920, 1080, false}}, {2, {1280, 1024, true}}, {4, {800, 600, false}}}, 1.0f};
    auto screens = screen_sources(monitors.queries());
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0],
              (SourceInfo{"screen:2", SourceKind::Screen, "Screen 2", "OUT-2", {}, 1280, 1024, true, {}}));
    EXPECT_EQ(screens[1],
              (SourceInfo{"screen:1", SourceKind::Screen, "Screen 1", "OUT-1", {}, 1920, 1080, false, {}}));
    // Monitor 3 cannot be read; the one after it keeps its own number.
    EXPECT_EQ(screens[2].name, "Screen 4");
}

TEST(ScreenSources, UnreadablePrimaryFlagMakesTheFirstMonitorPrimary) {
    // The failing third read hides each monitor's primary flag, so monitor 5 is marked primary and
    // 6 is not, even though the table marks 6.
    FakeMonitors monitors{{5, 6}, {{5, {800, 600, false}}, {6, {1024, 768, true}}}, 1.0f, true};
    auto screens = screen_sources(monitors.queries());
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(std::pair(screens[0].id, screens[0].primary), std::pair(std::string("screen:5"), true));
    EXPECT_EQ(std::pair(screens[1].id, screens[1].primary), std::pair(std::string("screen:6"), false));
}

TEST(ScreenSources, ScalesToLogicalPixels) {
    // Physical 3840x2160 divided by the scale: 2.0 gives 1920x1080 and 1.5 gives 2560x1440; an
    // unreadable scale leaves the size unchanged.
    const std::pair<std::optional<float>, std::pair<uint32_t, uint32_t>> cases[] = {
        {2.0f, {1920, 1080}},
        {1.5f, {2560, 1440}},
        {std::nullopt, {3840, 2160}},
    };
    for (const auto& [scale, size] : cases) {
        FakeMonitors monitors{{7}, {{7, {3840, 2160, true}}}, scale};
        auto screens = screen_sources(monitors.queries());
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_EQ(std::pair(screens[0].width, screens[0].height), size) << scale.value_or(0);
    }
}

TEST(LogicalSide, TruncatesAndClamps) {
    // 1366 / 1.25 = 1092.8, truncated to 1092. 100 / 0 is infinite and clamps to UINT32_MAX, a
    // negative result clamps to 0, and 0 / 0 is NaN, which gives 0.
    EXPECT_EQ(logical_side(1366, 1.25f), 1092u);
    EXPECT_EQ(logical_side(100, 0.0f), UINT32_MAX);
    EXPECT_EQ(logical_side(100, -1.0f), 0u);
    EXPECT_EQ(logical_side(0, 0.0f), 0u); // NaN
}

TEST(ThumbnailChunks, SplitsTheListOverTwoToSixWorkers) {
    struct Case {
        size_t entries;
        std::optional<unsigned> processors;
        size_t workers;
        size_t chunk;
    };
    // Workers are the processor count clamped to 2–6, or 4 when it is unknown. Chunk is entries
    // divided by workers, rounded up, with a minimum of 1: 7 over 2 gives 4, 13 over 6 gives 3,
    // and 0 entries give 1.
    const Case cases[] = {
        {7, 4, 4, 2}, {7, 16, 6, 2}, {7, 1, 2, 4},  {7, std::nullopt, 4, 2},
        {0, 8, 6, 1}, {1, 8, 6, 1},  {13, 6, 6, 3},
    };
    for (const auto& c : cases) {
        size_t workers = thumbnail_workers(c.processors);
        EXPECT_EQ(workers, c.workers) << c.entries;
        EXPECT_EQ(thumbnail_chunk_size(c.entries, workers), c.chunk) << c.entries;
    }
}

} // namespace
} // namespace tarnwick::capture
