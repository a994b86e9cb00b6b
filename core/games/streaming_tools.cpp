/*
 * Recognises streaming and recording programs by the last component of a process path, and reports
 * the set of their display names only when that set changes. streaming_tool_name looks up one
 * process in STREAMING_TOOLS. changed_streamer_tools turns the names into a sorted, repeat-free
 * list and compares it with the caller's previous list.
 */
#include "core/games/streaming_tools.h"

#include "core/games/names.h"

#include <algorithm>

namespace tarnwick::core::games {

std::optional<std::string_view> streaming_tool_name(const ScannedProcess& process) {
    std::string_view path = process.path;
    auto separator = path.find_last_of("/\\");
    // Either separator counts, so C:\OBS\OBS64.EXE gives obs64.exe and then, after the suffix is
    // stripped, obs64.
    std::string program =
        unicode_lower(separator == std::string_view::npos ? path : path.substr(separator + 1));
    if (program.ends_with(".exe"))
        program.resize(program.size() - 4);
    if (program.ends_with(".app"))
        program.resize(program.size() - 4);
    // An empty path, a path ending in a separator, or a bare ".exe" leaves nothing to look up.
    if (program.empty())
        return std::nullopt;
    auto row = std::ranges::find(STREAMING_TOOLS, std::string_view(program), &StreamingTool::program);
    if (row == STREAMING_TOOLS.end())
        return std::nullopt;
    return row->display_name;
}

std::vector<std::string> streamer_tool_names(const std::vector<ScannedProcess>& processes) {
    std::vector<std::string> names;
    for (const auto& process : processes) {
        if (auto name = streaming_tool_name(process))
            names.emplace_back(*name);
    }
    return names;
}

std::optional<std::vector<std::string>> changed_streamer_tools(std::vector<std::string>& last_tools,
                                                               const std::vector<ScannedProcess>& processes) {
    return changed_streamer_tools(last_tools, streamer_tool_names(processes));
}

std::optional<std::vector<std::string>> changed_streamer_tools(std::vector<std::string>& last_tools,
                                                               std::vector<std::string> names) {
    std::ranges::sort(names);
    // Two OBS processes give "OBS Studio" twice; after sorting, unique keeps only one.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names == last_tools)
        return std::nullopt;
    last_tools = names;
    return names;
}

} // namespace tarnwick::core::games
