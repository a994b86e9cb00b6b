#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core::games {

// One process of a scan cycle, as the game matcher and the streaming-tool recogniser see it.
struct ScannedProcess {
    // As process_path (core/games/process_scan.h) chooses it: mostly the executable path, the
    // Windows program's for the compatibility layer's loader. May be empty.
    std::string path;
    // The arguments joined by single blanks (for Java, completed by its argument files).
    std::optional<std::string> command_line;
    std::uint32_t pid = 0;
    // False when `path` is only the process name.
    bool path_is_real = false;
};

// What the scan concluded about one process. Kept until the process ends or execs (or its missing
// path or arguments arrive): till then its path and command line stay, and so does the index.
struct ProcessVerdict {
    std::optional<std::uint32_t> game;              // into GameIndex::games
    std::optional<std::string_view> streaming_tool; // display name, from the fixed table
};

} // namespace tarnwick::core::games
