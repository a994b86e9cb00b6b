#pragma once

#include "core/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The list of the system's processes, read from /proc. Each process's fields are read the first
// time it is seen and kept until it ends or execs another program; a refresh of a steady system
// reads the executable links of the young processes, of those still lacking a path or arguments,
// and of a share of the old ones, and lists the /proc directory mostly only when a process has
// started or ended since the last listing.
namespace tarnwick::core::proc {

enum class EntryKind {
    Process,
    Thread,       // a thread of another process (its id is not a thread group's)
    KernelThread, // no user-space program: no path, no arguments
    Gone,         // ended before it could be read
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint64_t inode = 0; // of /proc/<pid>: a process that reuses the pid shows another one
    // Another one whenever the entry is read anew: a new process, one that exec'd another program,
    // or one whose missing executable path or arguments could be read at last.
    std::uint64_t serial = 0;
    std::uint64_t read_at = 0; // the refresh that read it; 0: the first one, of unknown age
    EntryKind kind = EntryKind::Gone;
    std::optional<std::string> exe;         // the executable path's bytes, when readable
    std::vector<std::string> arguments;     // empty when unreadable (and for zombies)
    std::optional<std::string> working_dir; // bytes, when readable
    std::string name;                       // the kernel's short name of the process
    // Its real user is ours (or we may read anyone's): an executable link it keeps from us now
    // may become readable. Another user's stays unreadable.
    bool may_open_up = true;

    bool is_thread() const { return kind == EntryKind::Thread || kind == EntryKind::KernelThread; }
};

class ProcessList {
  public:
    // Reads nothing yet. A /proc that cannot be opened gives an empty list.
    explicit ProcessList(const std::filesystem::path& proc_root = "/proc");

    // Lists /proc again: entries that ended are dropped, new ones are read (threads only as far
    // as telling them apart). Of a kept process only the executable link is looked at: one that
    // now names another program exec'd and is read anew; an executable path that was missing is
    // read again, and so are arguments that were empty. A process that lacks arguments, or an
    // executable path that may open up to us, is looked at at every refresh, whatever its age;
    // the others at every refresh for the first YOUNG_REFRESHES after they were read, and at
    // every OLD_REVISIT_EVERY-th after (the processes of the first refresh, of unknown age,
    // count as old). While the newest pid and the number of processes are what they were at the
    // last listing (no process or thread made, no process ended), up to MAX_SKIPPED_LISTINGS
    // refreshes in a row keep that listing instead, and still look at the kept processes that way.
    void refresh();

    // Bounds how long a change that both numbers hide can go unseen.
    static constexpr int MAX_SKIPPED_LISTINGS = 7;
    // Launchers and the compatibility layer exec their program soon after they start; a process
    // that has run a while rarely does, and looking at each one every refresh would cost a few
    // microseconds a process each time.
    static constexpr std::uint64_t YOUNG_REFRESHES = 16;
    static constexpr std::uint64_t OLD_REVISIT_EVERY = 16;

    // Every listed entry, threads included (marked), in ascending pid order.
    const std::vector<ProcessEntry>& entries() const { return m_entries; }

    // Reads /proc/<pid> as a new entry: its kind, and for a process its name, executable path,
    // arguments and working directory. Its serial is 0; refresh() numbers what it keeps.
    ProcessEntry read_entry(std::uint32_t pid, std::uint64_t inode = 0) const;

    struct Listed {
        std::uint32_t pid;
        std::uint64_t inode;
    };

  private:
    // The two numbers that move whenever the listing would change.
    struct Pulse {
        std::uint32_t newest_pid = 0; // the last field of loadavg
        std::uint64_t proc_links = 0; // of the /proc directory: its fixed ones plus one a process
        bool operator==(const Pulse&) const = default;
    };
    std::optional<Pulse> read_pulse() const;
    // Reads what may have changed of a kept process; false when it exec'd and must be read anew.
    bool revisit(ProcessEntry& entry);
    bool revisit_due(const ProcessEntry& entry) const;
    // A new entry's numbers.
    void number(ProcessEntry& entry);

    std::uint64_t m_refreshes = 0;

    std::uint64_t m_serials = 0;

    UniqueFd m_proc;
    UniqueFd m_loadavg; // only where /proc is our own pid namespace's: loadavg's pid is of ours
    std::optional<Pulse> m_pulse;
    int m_skipped = 0;
    std::vector<ProcessEntry> m_entries;
    // Kept between refreshes so that a steady one allocates nothing.
    std::vector<ProcessEntry> m_spare;
    std::vector<Listed> m_listed;
};

} // namespace tarnwick::core::proc
