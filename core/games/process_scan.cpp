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

struct ChosenPath {
    std::string path;
    bool is_real;
};

ChosenPath choose_path(const proc::ProcessEntry& entry) {
    if (entry.exe && !entry.exe->empty())
        return {as_text(*entry.exe), true};
    if (!entry.arguments.empty() && entry.arguments.front().find_first_of("/\\") != std::string::npos)
        return {as_text(entry.arguments.front()), true};
    return {as_text(entry.name), false};
}

std::optional<std::string> argument_file_text(std::string_view argument,
                                              const std::optional<std::filesystem::path>& working_dir) {
    std::string_view name = argument.substr(1);
    while (name.starts_with('"'))
        name.remove_prefix(1);
    while (name.ends_with('"'))
        name.remove_suffix(1);
    if (name.empty())
        return std::nullopt;
    std::filesystem::path file(name);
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
    if (!is_java_name(after_last_slash(normalise_name(path))))
        return joined(entry.arguments);
    std::optional<std::filesystem::path> working_dir;
    if (entry.working_dir)
        working_dir = std::filesystem::path(*entry.working_dir);
    return java_command_line(entry.arguments, working_dir);
}

} // namespace

std::string java_command_line(const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_dir) {
    std::string line = joined(arguments);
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
    const std::uint64_t scan = ++scanner.scans;
    std::vector<KnownProcess>& next = scanner.spare;
    next.clear();
    next.reserve(scanner.processes.entries().size());
    auto kept = scanner.known.begin();
    const auto end = scanner.known.end();
    for (const auto& entry : scanner.processes.entries()) {
        if (entry.is_thread())
            continue;
        while (kept != end && kept->scanned.pid < entry.pid)
            ++kept;
        if (kept != end && kept->scanned.pid == entry.pid && kept->inode == entry.inode) {
            next.push_back(std::move(*kept));
            kept->inode = 0; // taken: not a dropped process below
            continue;
        }
        auto [path, is_real] = choose_path(entry);
        CommandLineKey key{entry.pid, std::move(path)};
        auto cached = scanner.command_lines.find(key);
        if (cached == scanner.command_lines.end())
            cached =
                scanner.command_lines.emplace(key, CachedCommandLine{command_line_of(entry, key.path), 0})
                    .first;
        cached->second.last_seen = scan;
        next.push_back(
            KnownProcess{ScannedProcess{std::move(key.path), cached->second.command_line, entry.pid, is_real},
                         entry.inode, std::nullopt});
    }
    // A key lives as long as a process listed under it: a new process of the same pid and path
    // took the key over in this scan.
    CommandLineKey key;
    for (auto& dropped : scanner.known) {
        if (dropped.inode == 0)
            continue;
        key.pid = dropped.scanned.pid;
        key.path = std::move(dropped.scanned.path);
        if (auto cached = scanner.command_lines.find(key);
            cached != scanner.command_lines.end() && cached->second.last_seen != scan)
            scanner.command_lines.erase(cached);
    }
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
