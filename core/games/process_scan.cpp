/*
 * Builds the records that game detection matches: each process's path (its executable, a loader's
 * Windows program, its first argument or its name) and its command line. refresh_processes walks
 * the new process list beside the previous one by pid. It carries unchanged processes over with
 * their verdicts and builds records only for new or changed ones. Command lines are cached by pid
 * and path, stamped with the scan number, and pruned as processes leave. A Java command line also
 * gets the text of its @-argument files.
 */
#include "core/games/process_scan.h"

#include "core/games/names.h"
#include "core/text_file.h"
#include "core/utf8.h"

#include <algorithm>

namespace tarnwick::core::games {

namespace {

std::string as_text(std::string_view bytes) {
    return is_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            line.push_back(' ');
        line += as_text(arguments[i]);
    }
    return line;
}

bool holds_a_slash(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

// Only the part after the last '/' is compared, byte for byte.
bool is_windows_loader(std::string_view exe) {
    return std::ranges::find(WINDOWS_LOADER_NAMES, after_last_slash(exe)) != WINDOWS_LOADER_NAMES.end();
}

// The loader's first argument as the layer sets it: the Windows program's own path.
bool is_windows_program_path(std::string_view argument) {
    // The ".exe" test runs on the normalised form, so "C:\Games\Game.EXE" counts, while "game.exe"
    // with no slash does not.
    return holds_a_slash(argument) && normalise_name(argument).ends_with(".exe");
}

std::optional<std::string> argument_file_text(std::string_view argument,
                                              const std::optional<std::filesystem::path>& working_dir) {
    // Drops the "@" and every quote at either end: @"args.txt" reads args.txt, while @"" yields
    // nothing.
    std::string_view name = argument.substr(1);
    while (name.starts_with('"'))
        name.remove_prefix(1);
    while (name.ends_with('"'))
        name.remove_suffix(1);
    if (name.empty())
        return std::nullopt;
    std::filesystem::path file(name);
    // Without a known working directory, a relative name resolves against this program's own
    // current directory.
    if (working_dir && !name.starts_with('/'))
        file = *working_dir / file;
    auto bytes = read_file(file, MAX_JAVA_ARGUMENT_FILE_BYTES);
    if (!bytes || !is_utf8(*bytes))
        return std::nullopt;
    std::ranges::replace(*bytes, '\r', ' ');
    std::ranges::replace(*bytes, '\n', ' ');
    return std::move(*bytes);
}

std::optional<std::string> command_line_of(const proc::ProcessEntry& entry, std::string_view path) {
    if (entry.arguments.empty())
        return std::nullopt;
    // Java is recognised on the normalised file name, so ".../bin/JAVA.EXE" counts.
    if (!is_java_name(after_last_slash(normalise_name(path))))
        return joined(entry.arguments);
    std::optional<std::filesystem::path> working_dir;
    if (entry.working_dir)
        working_dir = std::filesystem::path(*entry.working_dir);
    return java_command_line(entry.arguments, working_dir);
}

} // namespace

ProcessPath process_path(const std::optional<std::string>& exe, const std::vector<std::string>& arguments,
                         std::string_view name) {
    const std::string_view first = arguments.empty() ? std::string_view() : arguments.front();
    if (exe && !exe->empty()) {
        if (is_windows_loader(*exe) && is_windows_program_path(first))
            return {as_text(first), true};
        return {as_text(*exe), true};
    }
    if (holds_a_slash(first))
        return {as_text(first), true};
    return {as_text(name), false};
}

std::string java_command_line(const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_dir) {
    std::string line = joined(arguments);
    // Starting at index 1 skips the program itself. The file texts follow the whole joined line,
    // in argument order.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument.front() != '@')
            continue;
        if (auto text = argument_file_text(argument, working_dir)) {
            line.push_back(' ');
            line += *text;
        }
    }
    return line;
}

void refresh_processes(ProcessScanner& scanner) {
    scanner.processes.refresh();
    // Pre-increment makes the first scan 1, so the stamp 0 of a just-built cache entry never
    // equals the current scan.
    const std::uint64_t scan = ++scanner.scans;
    std::vector<KnownProcess>& next = scanner.spare;
    next.clear();
    next.reserve(scanner.processes.entries().size());
    // A merge walk that relies on both lists being in ascending pid order: kept skips previous
    // processes with lower pids, which are no longer listed.
    auto kept = scanner.known.begin();
    const auto end = scanner.known.end();
    for (const auto& entry : scanner.processes.entries()) {
        if (entry.is_thread())
            continue;
        while (kept != end && kept->scanned.pid < entry.pid)
            ++kept;
        if (kept != end && kept->scanned.pid == entry.pid && kept->serial == entry.serial) {
            next.push_back(std::move(*kept));
            // The moved-from record stays in the old list; serial 0 keeps the cleanup loop below
            // from treating it as dropped.
            kept->serial = 0; // taken: not a dropped process below
            continue;
        }
        auto [path, is_real] = process_path(entry.exe, entry.arguments, entry.name);
        CommandLineKey key{entry.pid, std::move(path)};
        // Read anew under a pid already known (an exec, or data that arrived late): what was built
        // for the pid's previous reading is stale even where the path is the same.
        if (kept != end && kept->scanned.pid == entry.pid)
            scanner.command_lines.erase(CommandLineKey{kept->scanned.pid, kept->scanned.path});
        auto cached = scanner.command_lines.find(key);
        if (cached == scanner.command_lines.end())
            cached =
                scanner.command_lines.emplace(key, CachedCommandLine{command_line_of(entry, key.path), 0})
                    .first;
        cached->second.last_seen = scan;
        next.push_back(
            KnownProcess{ScannedProcess{std::move(key.path), cached->second.command_line, entry.pid, is_real},
                         entry.serial, std::nullopt});
    }
    // A key lives as long as a process listed under it: a new process of the same pid and path
    // took the key over in this scan.
    CommandLineKey key;
    // For example, pid 40 at /usr/bin/foo exits and a new pid 40 at the same path appears. The
    // first loop rebuilt the key and stamped it with this scan, so it is not erased here.
    for (auto& dropped : scanner.known) {
        if (dropped.serial == 0)
            continue;
        key.pid = dropped.scanned.pid;
        key.path = std::move(dropped.scanned.path);
        if (auto cached = scanner.command_lines.find(key);
            cached != scanner.command_lines.end() && cached->second.last_seen != scan)
            scanner.command_lines.erase(cached);
    }
    // The old list becomes spare: it is cleared at the next refresh but keeps its capacity.
    std::swap(scanner.known, scanner.spare);
}

std::vector<ScannedProcess> scan_processes(ProcessScanner& scanner) {
    refresh_processes(scanner);
    std::vector<ScannedProcess> scanned;
    scanned.reserve(scanner.known.size());
    for (const auto& known : scanner.known)
        scanned.push_back(known.scanned);
    return scanned;
}

} // namespace tarnwick::core::games
