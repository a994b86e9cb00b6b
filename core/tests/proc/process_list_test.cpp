#include "core/proc/process_list.h"
#include "core/tests/proc/fake_proc.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;
using tarnwick::core::testing::FakeProc;

namespace {

const proc::ProcessEntry& only_entry(const proc::ProcessList& list) {
    EXPECT_EQ(list.entries().size(), 1u);
    return list.entries().front();
}

} // namespace

// A kept process is looked at again each refresh, whether the listing was made or skipped: one
// that exec'd is read anew, and an executable path or arguments that were missing are read then.
TEST(ProcessList, ExecAndLateDataAreSeenAtTheNextRefresh) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<std::string> exe;
        Args arguments;
        std::function<void(FakeProc&)> change;
        bool read_anew;
        std::optional<std::string> exe_after;
        Args arguments_after;
        std::string name_after;
    };
    const Case cases[] = {
        {"exec",
         "/usr/bin/bash",
         {"bash", "launch.sh"},
         [](FakeProc& proc) {
             proc.set_process(7, "game", "/opt/game/game", {"./game", "-x"}, "/home/u");
         },
         true,
         "/opt/game/game",
         {"./game", "-x"},
         "game"},
        {"binary replaced while it runs",
         "/opt/game/game",
         {"game"},
         [](FakeProc& proc) {
             proc.set_exe(7, "/opt/game/game (deleted)");
             proc.set_arguments(7, {"changed"});
         },
         false,
         "/opt/game/game",
         {"game"},
         "first"},
        {"executable path readable at last",
         std::nullopt,
         {"game"},
         [](FakeProc& proc) { proc.set_exe(7, "/opt/game/game"); },
         true,
         "/opt/game/game",
         {"game"},
         "first"},
        {"arguments readable at last",
         "/opt/game/game",
         {},
         [](FakeProc& proc) {
             proc.set_arguments(7, {"game", "-x"});
         },
         true,
         "/opt/game/game",
         {"game", "-x"},
         "first"},
        {"nothing changed but the arguments' text",
         "/opt/game/game",
         {"game"},
         [](FakeProc& proc) { proc.set_arguments(7, {"changed"}); },
         false,
         "/opt/game/game",
         {"game"},
         "first"},
    };
    for (bool pulse : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pulse ? ", listing skipped" : ", listed"));
            FakeProc proc;
            if (pulse)
                proc.enable_pulse(7);
            proc::ProcessList list(proc.root());
            list.refresh(); // processes of the first listing are of unknown age: this one is new
            proc.set_process(7, "first", c.exe, c.arguments, "/home/u");
            list.refresh();
            const auto serial = only_entry(list).serial;
            c.change(proc);
            list.refresh();
            const auto& entry = only_entry(list);
            EXPECT_EQ(entry.serial != serial, c.read_anew);
            EXPECT_EQ(entry.exe, c.exe_after);
            EXPECT_EQ(entry.arguments, c.arguments_after);
            EXPECT_EQ(entry.name, c.name_after);
            EXPECT_EQ(entry.working_dir, "/home/u");
            list.refresh();
            EXPECT_EQ(only_entry(list).serial, entry.serial) << "read again without a change";
        }
    }
}

// Entries may be links to process directories elsewhere: a table of chosen processes.
TEST(ProcessList, ListsLinkedProcessDirectories) {
    FakeProc real;
    real.set_process(12, "game", "/opt/game/game", {"game"});
    TempDir table;
    std::filesystem::create_symlink(real.root() / "12", table.path() / "12");
    proc::ProcessList list(table.path());
    list.refresh();
    ASSERT_EQ(list.entries().size(), 1u);
    EXPECT_EQ(list.entries()[0].pid, 12u);
    EXPECT_EQ(list.entries()[0].exe, "/opt/game/game");
}

// A process that has run a while, or was there at the first listing, is looked at in turns: an
// exec still shows within a bounded number of refreshes.
TEST(ProcessList, OldProcessesAreLookedAtInTurns) {
    for (bool from_the_start : {true, false}) {
        SCOPED_TRACE(from_the_start ? "listed first" : "grown old");
        FakeProc proc;
        proc.enable_pulse(7);
        proc::ProcessList list(proc.root());
        if (!from_the_start)
            list.refresh();
        proc.set_process(7, "launcher", "/usr/bin/bash", {"bash", "launch.sh"});
        list.refresh();
        for (std::uint64_t i = 0; !from_the_start && i < proc::ProcessList::YOUNG_REFRESHES; ++i)
            list.refresh();
        const auto serial = only_entry(list).serial;
        proc.set_process(7, "game", "/opt/game/game", {"./game"});
        std::uint64_t refreshes = 0;
        while (only_entry(list).serial == serial && refreshes < proc::ProcessList::OLD_REVISIT_EVERY) {
            list.refresh();
            ++refreshes;
        }
        EXPECT_EQ(only_entry(list).exe, "/opt/game/game");
        EXPECT_EQ(only_entry(list).name, "game");
        EXPECT_GT(refreshes, 1u) << "an old process was looked at in every refresh";
    }
}

// A process that lacked its executable path or its arguments when read (not dumpable yet, still
// inside exec) is looked at again at every refresh, however old it is: what arrives shows at the
// next one. Kernel threads, which never gain either, are left alone.
TEST(ProcessList, MissingDataIsLookedForAtEveryRefreshWhateverTheAge) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<std::string> exe;
        Args arguments;
        std::function<void(FakeProc&, std::uint32_t)> change;
    };
    const Case cases[] = {
        {"executable path",
         std::nullopt,
         {"game"},
         [](FakeProc& proc, std::uint32_t pid) { proc.set_exe(pid, "/opt/game/game"); }},
        {"arguments",
         "/opt/game/game",
         {},
         [](FakeProc& proc, std::uint32_t pid) { proc.set_arguments(pid, {"game"}); }},
    };
    // One process for each turn of the old ones' schedule, so that none is due by its turn alone.
    constexpr std::uint32_t FIRST = 100;
    constexpr auto COUNT = static_cast<std::uint32_t>(proc::ProcessList::OLD_REVISIT_EVERY);
    constexpr std::uint32_t KERNEL_THREAD = 3;
    for (const auto& c : cases) {
        for (bool from_the_start : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (from_the_start ? ", listed first" : ", grown old"));
            FakeProc proc;
            proc.enable_pulse(FIRST + COUNT);
            proc::ProcessList list(proc.root());
            if (!from_the_start)
                list.refresh();
            proc.set_kernel_thread(KERNEL_THREAD, "kworker/0:1");
            for (std::uint32_t pid = FIRST; pid < FIRST + COUNT; ++pid)
                proc.set_process(pid, "game", c.exe, c.arguments);
            list.refresh();
            for (std::uint64_t i = 0; !from_the_start && i < proc::ProcessList::YOUNG_REFRESHES; ++i)
                list.refresh();
            ASSERT_EQ(list.entries().size(), COUNT + 1);
            const auto serials = [&] {
                std::vector<std::uint64_t> out;
                for (const auto& entry : list.entries())
                    out.push_back(entry.serial);
                return out;
            };
            const auto before = serials();

            for (std::uint32_t pid = FIRST; pid < FIRST + COUNT; ++pid)
                c.change(proc, pid);
            proc.set_exe(KERNEL_THREAD, "/usr/bin/impostor");
            list.refresh();
            const auto after = serials();
            const auto& kernel_thread = list.entries().front();
            EXPECT_EQ(kernel_thread.kind, proc::EntryKind::KernelThread);
            EXPECT_EQ(after.front(), before.front()) << "a kernel thread was read again";
            for (std::size_t i = 1; i < after.size(); ++i) {
                const auto& entry = list.entries()[i];
                EXPECT_NE(after[i], before[i]) << "pid " << entry.pid << " was not read again";
                EXPECT_EQ(entry.exe, "/opt/game/game") << entry.pid;
                EXPECT_EQ(entry.arguments, Args{"game"}) << entry.pid;
            }
        }
    }
}
