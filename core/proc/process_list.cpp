#include "core/proc/process_list.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::core::proc {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Everything /proc gives for one file, or nothing when it cannot be opened.
std::optional<std::string> read_proc_file(int proc, const std::string& relative) {
    UniqueFd fd(::openat(proc, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return bytes.empty() ? std::nullopt : std::optional(std::move(bytes));
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> read_link(int proc, const std::string& relative) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t got = ::readlinkat(proc, relative.c_str(), target.data(), target.size());
        if (got < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            return target;
        }
        if (target.size() >= 1 << 20)
            return std::nullopt;
        target.resize(target.size() * 4);
    }
}

// The value of "Key:\t..." in a status file, without the line's end.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        auto end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            return line;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The status file writes a line feed in the name as "\n" and a backslash as "\\".
std::string unescape_name(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            name.push_back(text[i + 1] == 'n' ? '\n' : '\\');
            ++i;
        } else {
            name.push_back(text[i]);
        }
    }
    return name;
}

std::vector<std::string> split_arguments(std::string_view bytes) {
    std::vector<std::string> arguments;
    if (bytes.ends_with('\0'))
        bytes.remove_suffix(1);
    if (bytes.empty())
        return arguments;
    for (std::size_t at = 0;;) {
        auto end = bytes.find('\0', at);
        arguments.emplace_back(
            bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return arguments;
        at = end + 1;
    }
}

// The kernel marks an executable that was removed or replaced while it runs; the process is the
// same one.
bool same_executable(std::string_view known, std::string_view now) {
    constexpr std::string_view DELETED = " (deleted)";
    return now == known ||
           (now.size() == known.size() + DELETED.size() && now.starts_with(known) && now.ends_with(DELETED));
}

void list_proc(int proc, std::vector<ProcessList::Listed>& listed) {
    using Listed = ProcessList::Listed;
    listed.clear();
    if (::lseek(proc, 0, SEEK_SET) != 0)
        return;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        ssize_t got = ::getdents64(proc, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            // A link stands for a process directory in a table put together elsewhere.
            if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                continue;
            if (auto pid = parse_pid(entry->d_name))
                listed.push_back(Listed{*pid, entry->d_ino});
        }
    }
    if (!std::ranges::is_sorted(listed, {}, &Listed::pid))
        std::ranges::sort(listed, {}, &Listed::pid);
}

} // namespace

ProcessList::ProcessList(const std::filesystem::path& proc_root)
    : m_proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (m_proc && read_link(m_proc.get(), "self") == std::to_string(::getpid()))
        m_loadavg = UniqueFd(::openat(m_proc.get(), "loadavg", O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// Without either number, every refresh lists /proc.
std::optional<ProcessList::Pulse> ProcessList::read_pulse() const {
    if (!m_loadavg)
        return std::nullopt;
    // The pid first: a process made between the two reads is then in the count but not in the pid
    // read here, so the next refresh finds the pid moved.
    // "0.29 0.82 1.14 1/237 17207\n": read again from the start each time.
    char text[128];
    ssize_t got = ::pread(m_loadavg.get(), text, sizeof text - 1, 0);
    if (got <= 0)
        return std::nullopt;
    struct stat directory;
    if (::fstat(m_proc.get(), &directory) != 0)
        return std::nullopt;
    std::string_view line(text, static_cast<std::size_t>(got));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto newest = parse_pid(line.substr(space + 1));
    if (!newest)
        return std::nullopt;
    return Pulse{*newest, static_cast<std::uint64_t>(directory.st_nlink)};
}

ProcessEntry ProcessList::read_entry(std::uint32_t pid, std::uint64_t inode) const {
    ProcessEntry entry;
    entry.pid = pid;
    entry.inode = inode;
    const std::string dir = std::to_string(pid) + "/";
    auto status = read_proc_file(m_proc.get(), dir + "status");
    if (!status)
        return entry; // Gone
    auto tgid = status_field(*status, "Tgid").and_then(parse_pid);
    auto parent = status_field(*status, "PPid").and_then(parse_pid);
    if (tgid && *tgid != pid) {
        entry.kind = EntryKind::Thread;
        return entry;
    }
    // Older kernels have no "Kthread" line; their kernel threads are kthreadd and its children.
    auto kthread = status_field(*status, "Kthread");
    if (kthread ? *kthread == "1" : (pid == 2 || parent == 2u)) {
        entry.kind = EntryKind::KernelThread;
        return entry;
    }
    entry.kind = EntryKind::Process;
    entry.name = unescape_name(status_field(*status, "Name").value_or(""));
    // "Uid:\treal\teffective\tsaved\tfs": the real user is who the process runs for.
    if (auto uids = status_field(*status, "Uid"); uids && ::geteuid() != 0) {
        auto real = parse_pid(uids->substr(0, uids->find_first_of("\t ")));
        entry.may_open_up = !real || *real == ::geteuid();
    }
    entry.exe = read_link(m_proc.get(), dir + "exe");
    if (auto cmdline = read_proc_file(m_proc.get(), dir + "cmdline"))
        entry.arguments = split_arguments(*cmdline);
    entry.working_dir = read_link(m_proc.get(), dir + "cwd");
    return entry;
}

bool ProcessList::revisit_due(const ProcessEntry& entry) const {
    if (entry.kind != EntryKind::Process)
        return false;
    // A missing path or command line may arrive at any time (a process that turns dumpable, one
    // still inside exec), and the processes that lack one are few with kernel threads and other
    // users' processes left out (on a desktop, root's daemons hide their paths from us for good).
    if ((!entry.exe && entry.may_open_up) || entry.arguments.empty())
        return true;
    const bool young = entry.read_at != 0 && m_refreshes - entry.read_at < YOUNG_REFRESHES;
    // The old ones in turns, spread by pid.
    return young || (m_refreshes + entry.pid) % OLD_REVISIT_EVERY == 0;
}

void ProcessList::number(ProcessEntry& entry) {
    entry.serial = ++m_serials;
    entry.read_at = m_refreshes == 1 ? 0 : m_refreshes;
}

bool ProcessList::revisit(ProcessEntry& entry) {
    if (!revisit_due(entry))
        return true;
    const std::string dir = std::to_string(entry.pid) + "/";
    auto exe = read_link(m_proc.get(), dir + "exe");
    if (entry.exe && exe && !same_executable(*entry.exe, *exe))
        return false;
    bool changed = false;
    if (!entry.exe && exe) {
        entry.exe = std::move(exe);
        if (!entry.working_dir)
            entry.working_dir = read_link(m_proc.get(), dir + "cwd");
        changed = true;
    }
    if (entry.arguments.empty()) {
        if (auto cmdline = read_proc_file(m_proc.get(), dir + "cmdline")) {
            entry.arguments = split_arguments(*cmdline);
            changed = changed || !entry.arguments.empty();
        }
    }
    if (changed)
        number(entry);
    return true;
}

void ProcessList::refresh() {
    if (!m_proc) {
        m_entries.clear();
        return;
    }
    ++m_refreshes;
    // Read before the listing: whatever starts while it runs moves the pulse on from this one.
    const auto pulse = read_pulse();
    if (pulse && pulse == m_pulse && m_skipped < MAX_SKIPPED_LISTINGS) {
        ++m_skipped;
        // No process came or went, but one may have exec'd.
        for (auto& entry : m_entries) {
            if (!revisit(entry)) {
                entry = read_entry(entry.pid, entry.inode);
                number(entry);
            }
        }
        std::erase_if(m_entries, [](const ProcessEntry& entry) { return entry.kind == EntryKind::Gone; });
        return;
    }
    m_skipped = 0;
    list_proc(m_proc.get(), m_listed);
    std::vector<ProcessEntry>& next = m_spare;
    next.clear();
    next.reserve(m_listed.size());
    auto kept = m_entries.begin();
    bool unread = false;
    for (const Listed& listed : m_listed) {
        while (kept != m_entries.end() && kept->pid < listed.pid)
            ++kept;
        if (kept != m_entries.end() && kept->pid == listed.pid && kept->inode == listed.inode &&
            revisit(*kept)) {
            next.push_back(std::move(*kept));
            continue;
        }
        ProcessEntry entry = read_entry(listed.pid, listed.inode);
        number(entry);
        if (entry.kind == EntryKind::Gone)
            unread = true;
        else
            next.push_back(std::move(entry));
    }
    std::swap(m_entries, m_spare);
    // The listing stands for this pulse only if nothing moved while it ran (a process between
    // taking its pid and showing in /proc) and every entry could be read; else list next time.
    m_pulse = !unread && read_pulse() == pulse ? pulse : std::nullopt;
}

} // namespace tarnwick::core::proc
