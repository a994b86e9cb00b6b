#pragma once

#include "core/games/scanned_process.h"
#include "core/proc/process_list.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One cycle's list of processes, as game detection sees them. A command line is built once per
// (pid, path) and kept while that process lives; a Java command line is completed with the
// contents of its argument files, so that the real main class shows.
namespace tarnwick::core::games {

// Argument files larger than this are not read.
inline constexpr std::size_t MAX_JAVA_ARGUMENT_FILE_BYTES = 512 * 1024;

struct CommandLineKey {
    std::uint32_t pid = 0;
    std::string path;
    bool operator==(const CommandLineKey&) const = default;
};

struct CommandLineKeyHash {
    std::size_t operator()(const CommandLineKey& key) const {
        return std::hash<std::string_view>{}(key.path) * 31 + key.pid;
    }
};

struct CachedCommandLine {
    std::optional<std::string> command_line;
    std::uint64_t last_seen = 0; // the scan that last listed the key
};

using CommandLines = std::unordered_map<CommandLineKey, CachedCommandLine, CommandLineKeyHash>;

// A process of this moment, with the verdict the scan thread keeps for it.
struct KnownProcess {
    ScannedProcess scanned;
    std::uint64_t serial = 0;              // as in proc::ProcessEntry: another one after an exec
    std::optional<ProcessVerdict> verdict; // empty until a cycle has judged the process
};

// The scan thread's process state, kept for the life of the thread.
struct ProcessScanner {
    proc::ProcessList processes;
    CommandLines command_lines;
    std::uint64_t scans = 0;
    std::vector<KnownProcess> known; // threads left out, in the process list's order
    std::vector<KnownProcess> spare; // the previous list's storage, reused
};

// Lists the processes again into `scanner.known`. Only new processes (and ones that exec'd or whose
// missing data arrived) are built, with a fresh command line; kept ones are moved over with their
// verdicts, so a steady cycle allocates nothing per process.
void refresh_processes(ProcessScanner& scanner);

// refresh_processes, then a copy of the processes of this moment.
std::vector<ScannedProcess> scan_processes(ProcessScanner& scanner);

// The compatibility layer's loaders: their processes run the Windows program that their first
// argument names.
inline constexpr std::array<std::string_view, 4> WINDOWS_LOADER_NAMES = {"wine-preloader", "wine64-preloader",
                                                                         "wine", "wine64"};

// The path a process is matched by, and whether it is a real path: the executable path when known
// and not empty, except that a loader's is its first argument when that is a Windows program's
// path (ends in ".exe", holds a slash or a backslash); else the first argument when it holds a
// slash or a backslash; else the process name. Invalid UTF-8 becomes U+FFFD.
struct ProcessPath {
    std::string path;
    bool is_real = false;
    bool operator==(const ProcessPath&) const = default;
};
ProcessPath process_path(const std::optional<std::string>& exe, const std::vector<std::string>& arguments,
                         std::string_view name);

// A Java command line: `arguments` joined by blanks, then, for each argument after the first that
// is "@" and a file name (quotes around it removed; relative to `working_dir` when that is
// known), a blank and that file's text with its line breaks turned into blanks. Files that are
// not regular, larger than MAX_JAVA_ARGUMENT_FILE_BYTES or not UTF-8 add nothing.
std::string java_command_line(const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_dir);

} // namespace tarnwick::core::games
