#include "capture/sources.h"

#include <gtest/gtest.h>
#include <map>

namespace tarnwick::capture {
namespace {

struct SessionCase {
    std::map<std::string, std::string> env;
    bool expected;
};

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

} // namespace
} // namespace tarnwick::capture
