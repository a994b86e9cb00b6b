#pragma once

#include "core/games/scanned_process.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Streaming and recording programs among the scanned processes, by a fixed table of names.
namespace tarnwick::core::games {

struct StreamingTool {
    std::string_view program; // lower case, without ".exe" and ".app"
    std::string_view display_name;
};

inline constexpr std::array<StreamingTool, 17> STREAMING_TOOLS = {{
    {"obs64", "OBS Studio"},
    {"obs32", "OBS Studio"},
    {"obs", "OBS Studio"},
    {"obs-studio", "OBS Studio"},
    {"streamlabs obs", "Streamlabs"},
    {"streamlabs desktop", "Streamlabs"},
    {"xsplit.core", "XSplit"},
    {"xsplit.broadcaster", "XSplit"},
    {"twitch studio", "Twitch Studio"},
    {"twitchstudio", "Twitch Studio"},
    {"prismlivestudio", "PRISM Live Studio"},
    {"vmix64", "vMix"},
    {"vmix", "vMix"},
    {"wirecast", "Wirecast"},
    {"bdcam", "Bandicam"},
    {"camrecorder", "Camtasia Recorder"},
    {"meld studio", "Meld Studio"},
}};

// The display name of the streaming program that `process` is, or nothing.
std::optional<std::string_view> streaming_tool_name(const ScannedProcess& process);

// The display name of every recognised process, in process order, repeats included.
std::vector<std::string> streamer_tool_names(const std::vector<ScannedProcess>& processes);

// The sorted (by bytes), repeat-free list of the programs running in `processes`, when it differs
// from `last_tools`; `last_tools` then becomes that list. Nothing when it is the same.
std::optional<std::vector<std::string>> changed_streamer_tools(std::vector<std::string>& last_tools,
                                                               const std::vector<ScannedProcess>& processes);
// The same from the display names already found, in any order.
std::optional<std::vector<std::string>> changed_streamer_tools(std::vector<std::string>& last_tools,
                                                               std::vector<std::string> names);

} // namespace tarnwick::core::games
