/*
 * Tests the layer that reads processes: ProcessList's listing of a proc directory and when it
 * skips a new listing, java_command_line's expansion of argument files, process_path's choice of a
 * process's path, and the ProcessScanner that carries state across scan_processes and
 * refresh_processes calls. Some tests start real children from an idle program copied under chosen
 * names and read the real /proc. Others point the list at a FakeProc or a hand-made directory to
 * set each field. The scanner keeps its known processes sorted by pid, each with an optional
 * verdict, plus a command-line cache keyed by pid and path that the tests expect to hold one entry
 * per known process.
 */
#include "core/games/process_scan.h"
#include "core/tests/games/child_process.h"
#include "core/tests/proc/fake_proc.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick::core;
using namespace tarnwick::core::games;
using tarnwick::core::testing::ChildProcess;
using tarnwick::core::testing::FakeProc;
using tarnwick::core::testing::idle_program_named;

namespace {

// Returns a pointer into the list's entries, or null when the pid is not listed.
const proc::ProcessEntry* find_entry(const proc::ProcessList& list, pid_t pid) {
    for (const auto& entry : list.entries()) {
        if (entry.pid == static_cast<std::uint32_t>(pid))
            return &entry;
    }
    return nullptr;
}

// The same search over one scan's results.
const ScannedProcess* find_scanned(const std::vector<ScannedProcess>& scanned, pid_t pid) {
    for (const auto& process : scanned) {
        if (process.pid == static_cast<std::uint32_t>(pid))
            return &process;
    }
    return nullptr;
}

} // namespace

// The child runs with three arguments, one of them holding a space, and with the temp dir as its
// working directory, so each field of the entry can be compared.
TEST(ProcessList, ReadsProcessesOnceAndLeavesThreadsOut) {
    TempDir dir;
    auto program = idle_program_named(dir.path() / "bin", "tarnwickgame");
    ChildProcess child(program, {"tarnwickgame", "--level", "two words"}, dir.path());

    // Default construction reads the real /proc.
    proc::ProcessList list;
    list.refresh();
    const auto* entry = find_entry(list, child.pid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, proc::EntryKind::Process);
    EXPECT_EQ(entry->exe, program.string());
    // The arguments come back split as they were passed, with "two words" kept as one.
    EXPECT_EQ(entry->arguments, (std::vector<std::string>{"tarnwickgame", "--level", "two words"}));
    EXPECT_EQ(entry->working_dir, dir.path().string());
    EXPECT_EQ(entry->name, "tarnwickgame");
    // Entries are kept sorted by pid.
    EXPECT_TRUE(std::ranges::is_sorted(list.entries(), {}, &proc::ProcessEntry::pid));

    // A thread's id reads as a thread, whether or not the directory lists it.
    std::atomic<pid_t> tid = 0;
    std::atomic<bool> done = false;
    // The worker publishes its kernel thread id and idles until done, so the id stays a live
    // thread while it is checked.
    std::thread worker([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0)
        std::this_thread::yield();
    // Asked for directly, a thread id reads as a thread.
    EXPECT_EQ(list.read_entry(static_cast<std::uint32_t>(tid.load())).kind, proc::EntryKind::Thread);
    list.refresh();
    const auto* listed_thread = find_entry(list, tid);
    // A refresh may leave the thread out or list it marked as a thread; either passes.
    EXPECT_TRUE(listed_thread == nullptr || listed_thread->is_thread());
    done = true;
    worker.join();
    // pid 2 is checked as a kernel thread only where its status shows kthreadd.
    if (auto kthreadd = read_file("/proc/2/status"); kthreadd && kthreadd->starts_with("Name:\tkthreadd")) {
        EXPECT_EQ(list.read_entry(2).kind, proc::EntryKind::KernelThread);
    }

    child.end();
    list.refresh();
    // After the child ends, a refresh drops it.
    EXPECT_EQ(find_entry(list, child.pid()), nullptr);
}

// On a fake /proc: the listing is skipped while neither the newest pid nor the number of processes
// has moved, and made again as soon as either does, or after a bounded number of skips.
TEST(ProcessList, ListsAgainOnlyWhenAProcessStartedOrEnded) {
    TempDir root;
    // Writes loadavg with the given pid as its last field, the newest pid that the list checks.
    auto set_newest_pid = [&](int pid) {
        ASSERT_TRUE(write_file(root.path() / "loadavg", fmt::format("0.10 0.20 0.30 1/80 {}\n", pid)));
    };
    // A minimal status: the name, a Tgid equal to the pid so that it reads as a process, and
    // parent 1.
    auto make_process = [&](const std::string& dir, int pid, std::string_view name) {
        std::filesystem::create_directory(root.path() / dir);
        ASSERT_TRUE(write_file(root.path() / dir / "status",
                               fmt::format("Name:\t{}\nTgid:\t{}\nPPid:\t1\n", name, pid)));
    };
    // Made beside the old one before that goes, so that the new directory has another inode.
    auto replace_process = [&](int pid, std::string_view name) {
        make_process("new", pid, name);
        std::filesystem::remove_all(root.path() / std::to_string(pid));
        std::filesystem::rename(root.path() / "new", root.path() / std::to_string(pid));
    };
    auto names = [](const proc::ProcessList& list) {
        std::vector<std::string> listed;
        for (const auto& entry : list.entries())
            listed.push_back(fmt::format("{} {}", entry.pid, entry.name));
        return listed;
    };
    // The root's link count rises with each subdirectory where the filesystem counts them; the
    // list watches it as the number of processes.
    auto links = [&] { return std::filesystem::hard_link_count(root.path()); };
    // self points at our own pid, which marks this root as our pid namespace, the case in which
    // skipping is allowed.
    std::filesystem::create_symlink(std::to_string(::getpid()), root.path() / "self");
    set_newest_pid(5);
    make_process("5", 5, "first");
    proc::ProcessList list(root.path());
    list.refresh();
    EXPECT_EQ(names(list), (std::vector<std::string>{"5 first"}));

    // The same number of processes and no new pid: the kept list stands, for a bounded while.
    replace_process(5, "second");
    // Same pid and same count: MAX_SKIPPED_LISTINGS refreshes keep "5 first" although the
    // directory now says second.
    for (int i = 0; i < proc::ProcessList::MAX_SKIPPED_LISTINGS; ++i) {
        list.refresh();
        EXPECT_EQ(names(list), (std::vector<std::string>{"5 first"})) << "refresh " << i;
    }
    // The bound is reached, so this refresh lists again.
    list.refresh();
    EXPECT_EQ(names(list), (std::vector<std::string>{"5 second"}));

    replace_process(5, "third");
    // A higher newest pid alone makes the next refresh list.
    set_newest_pid(6);
    list.refresh();
    EXPECT_EQ(names(list), (std::vector<std::string>{"5 third"}));

    const auto links_before = links();
    make_process("9", 9, "fourth"); // one more process, the newest pid as it was
    // Where the link count does not move, the count check cannot be shown, so the rest is skipped.
    if (links() == links_before)
        GTEST_SKIP() << "directories here don't count their subdirectories in their links";
    list.refresh();
    EXPECT_EQ(names(list), (std::vector<std::string>{"5 third", "9 fourth"}));

    // Where /proc is another pid namespace's (its self is not us), or without a readable loadavg,
    // every refresh lists.
    struct Case {
        const char* self;
        bool loadavg;
        const char* name;
    };
    const std::string us = std::to_string(::getpid());
    // First case: self names pid 1, not us. Second: self names us again, but loadavg is removed.
    for (const Case& c : {Case{"1", true, "fifth"}, Case{us.c_str(), false, "sixth"}}) {
        std::filesystem::remove(root.path() / "self");
        std::filesystem::create_symlink(c.self, root.path() / "self");
        if (!c.loadavg)
            std::filesystem::remove(root.path() / "loadavg");
        // A fresh list per case, refreshed once before the change and once after it; the change
        // shows at once, with no listing skipped.
        proc::ProcessList other(root.path());
        other.refresh();
        replace_process(9, c.name);
        other.refresh();
        EXPECT_EQ(names(other).back(), fmt::format("9 {}", c.name));
    }
}

// java_command_line appends each @file argument's contents, read relative to the working
// directory, after the argument itself. Each CR and each LF becomes one space, so "a\r\nb\n"
// becomes "a  b ". Quotes around the file name are dropped, and an absolute name is used as given.
// The first argument, an empty name, an empty quoted name, a missing file, a 600,000-byte file, a
// file that is not valid UTF-8, a FIFO and a directory are all left as written.
TEST(JavaCommandLine, ArgumentFiles) {
    TempDir dir;
    const auto& d = dir.path();
    ASSERT_TRUE(write_file(d / "args.txt", "net.minecraft.client.main.Main\n--demo"));
    ASSERT_TRUE(write_file(d / "crlf.txt", "a\r\nb\n"));
    ASSERT_TRUE(write_file(d / "big.txt", std::string(600000, 'x')));
    ASSERT_TRUE(write_file(d / "latin1.txt", "caf\xe9"));
    // Opening a FIFO for reading would wait for a writer; the last case expects it left as
    // written.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(d / "dir");
    const std::string absolute = (d / "args.txt").string();

    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{"java", "-cp", "x", "@args.txt"}, "java -cp x @args.txt net.minecraft.client.main.Main --demo"},
        {{"java", "@\"args.txt\""}, "java @\"args.txt\" net.minecraft.client.main.Main --demo"},
        {{"java", "@crlf.txt"}, "java @crlf.txt a  b "},
        {{"java", "@" + absolute}, "java @" + absolute + " net.minecraft.client.main.Main --demo"},
        {{"@args.txt", "-version"}, "@args.txt -version"}, // the first argument is never a file
        {{"java", "@", "@\"\"", "@missing.txt"}, "java @ @\"\" @missing.txt"},
        {{"java", "@big.txt", "@latin1.txt", "@fifo", "@dir"}, "java @big.txt @latin1.txt @fifo @dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(java_command_line(c.arguments, d), c.expected) << c.expected;
}

TEST(ProcessScan, PathsCommandLinesAndTheirCache) {
    TempDir dir;
    const auto mc = dir.path() / "mc";
    std::filesystem::create_directories(mc);
    ASSERT_TRUE(write_file(mc / "args.txt", "net.minecraft.client.main.Main\n"));
    // java runs in mc, where args.txt sits, so its relative argument file resolves.
    ChildProcess java(idle_program_named(dir.path() / "bin", "java"), {"java", "-cp", "x", "@args.txt"}, mc);
    // A program other than java with the same @ argument, which is not expanded for it.
    ChildProcess other(idle_program_named(dir.path() / "bin", "tarnwickgame"), {"tarnwickgame", "@args.txt"},
                       mc);
    // A zombie has no executable path and no arguments: it is known by its name only.
    pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT), 0);

    ProcessScanner scanner;
    auto scanned = scan_processes(scanner);
    const auto* java_process = find_scanned(scanned, java.pid());
    ASSERT_NE(java_process, nullptr);
    EXPECT_EQ(java_process->path, (dir.path() / "bin" / "java").string());
    // The path comes from the executable link, so it is marked real.
    EXPECT_TRUE(java_process->path_is_real);
    // java's cache key, built before java ends so the test can check that the entry is dropped.
    const CommandLineKey key{static_cast<std::uint32_t>(java.pid()), java_process->path};
    // The file's final newline becomes the trailing space.
    EXPECT_EQ(java_process->command_line, "java -cp x @args.txt net.minecraft.client.main.Main ");
    const auto* other_process = find_scanned(scanned, other.pid());
    ASSERT_NE(other_process, nullptr);
    EXPECT_EQ(other_process->command_line, "tarnwickgame @args.txt");
    const auto* zombie_process = find_scanned(scanned, zombie);
    ASSERT_NE(zombie_process, nullptr);
    // The zombie has neither link nor arguments: its path is its name, not real, and it has no
    // command line.
    EXPECT_FALSE(zombie_process->path_is_real);
    EXPECT_FALSE(zombie_process->command_line);

    // The argument file is read once per process: a change later does not show.
    ASSERT_TRUE(write_file(mc / "args.txt", "changed"));
    // The cached command line is returned, not the file's new contents.
    scanned = scan_processes(scanner);
    EXPECT_EQ(find_scanned(scanned, java.pid())->command_line,
              "java -cp x @args.txt net.minecraft.client.main.Main ");

    EXPECT_TRUE(scanner.command_lines.contains(key));
    java.end();
    int status = 0;
    ::waitpid(zombie, &status, 0);
    scanned = scan_processes(scanner);
    EXPECT_EQ(find_scanned(scanned, zombie), nullptr);
    EXPECT_FALSE(scanner.command_lines.contains(key));
    // The cache is pruned to exactly the scanned processes.
    EXPECT_EQ(scanner.command_lines.size(), scanned.size());
}

// A thread keeps starting and ending short-lived children while this thread scans 200 times; every
// scan must finish and still list processes, such as this test's own, while directories vanish as
// they are read.
TEST(ProcessScan, ProcessesEndingDuringTheScan) {
    std::atomic<bool> done = false;
    std::thread churn([&] {
        while (!done) {
            ChildProcess quick("/bin/true", {"true"}, {}, ChildProcess::Wait::No);
            quick.end();
        }
    });
    ProcessScanner scanner;
    for (int i = 0; i < 200; ++i) {
        auto scanned = scan_processes(scanner);
        ASSERT_FALSE(scanned.empty());
    }
    done = true;
    churn.join();
}

// A process is judged once: the ones that live on keep their verdict, a new one comes without,
// and an ended one leaves the list and the command-line cache.
TEST(ProcessScan, KeptProcessesKeepTheirVerdict) {
    TempDir dir;
    ChildProcess staying(idle_program_named(dir.path(), "staying"), {"staying", "a"});
    ChildProcess ending(idle_program_named(dir.path(), "ending"), {"ending", "b"});
    ProcessScanner scanner;
    // The first refresh fills known with both children.
    refresh_processes(scanner);
    // Each verdict gets its own process's pid as its game, so a kept verdict can be checked
    // against the process that holds it below.
    for (auto& known : scanner.known)
        known.verdict = ProcessVerdict{known.scanned.pid, std::nullopt};

    ending.end();
    ChildProcess newcomer(idle_program_named(dir.path(), "newcomer"), {"newcomer", "c"});
    // The second refresh comes after one child ended and a new one started.
    refresh_processes(scanner);
    auto find = [&](pid_t pid) {
        auto found = std::ranges::find(scanner.known, static_cast<std::uint32_t>(pid),
                                       [](const KnownProcess& known) { return known.scanned.pid; });
        return found == scanner.known.end() ? nullptr : &*found;
    };
    const KnownProcess* kept = find(staying.pid());
    ASSERT_NE(kept, nullptr);
    // staying kept both its verdict and its command line.
    ASSERT_TRUE(kept->verdict);
    EXPECT_EQ(kept->verdict->game, static_cast<std::uint32_t>(staying.pid()));
    EXPECT_EQ(kept->scanned.command_line, "staying a");
    const KnownProcess* added = find(newcomer.pid());
    ASSERT_NE(added, nullptr);
    // newcomer is listed but not judged yet.
    EXPECT_FALSE(added->verdict);
    EXPECT_EQ(added->scanned.command_line, "newcomer c");
    EXPECT_EQ(find(ending.pid()), nullptr);
    // No verdict moved to another process.
    for (const auto& known : scanner.known) {
        if (known.verdict) {
            EXPECT_EQ(known.verdict->game, known.scanned.pid) << known.scanned.path;
        }
    }
    EXPECT_TRUE(
        std::ranges::is_sorted(scanner.known, {}, [](const KnownProcess& k) { return k.scanned.pid; }));
    // One cache entry per known process, after one process left and one came.
    EXPECT_EQ(scanner.command_lines.size(), scanner.known.size());
}

// What a process lacked when first seen is read again on a later cycle, and a process that exec'd
// is built again: its path, a fresh command line, no verdict, and no stale command-line entry.
TEST(ProcessScan, LateDataAndExecGiveAFreshProcess) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<std::string> exe;
        Args arguments;
        std::function<void(FakeProc&)> change;
        ScannedProcess before, after;
    };
    // Without a link, the path is the bare name and not real until the link appears; with empty
    // arguments there is no command line until they are set; an exec of bash into the game changes
    // both path and command line under the same pid.
    const Case cases[] = {
        {"executable path absent",
         std::nullopt,
         {"tarnwickgame", "-x"},
         [](FakeProc& proc) { proc.set_exe(7, "/opt/g/tarnwickgame"); },
         {"tarnwickgame", "tarnwickgame -x", 7, false},
         {"/opt/g/tarnwickgame", "tarnwickgame -x", 7, true}},
        {"command line empty",
         "/opt/g/tarnwickgame",
         {},
         [](FakeProc& proc) {
             proc.set_arguments(7, {"tarnwickgame", "-x"});
         },
         {"/opt/g/tarnwickgame", std::nullopt, 7, true},
         {"/opt/g/tarnwickgame", "tarnwickgame -x", 7, true}},
        {"exec of a launcher",
         "/usr/bin/bash",
         {"bash", "launch.sh"},
         [](FakeProc& proc) {
             proc.set_process(7, "tarnwickgame", "/opt/g/tarnwickgame", {"./tarnwickgame"});
         },
         {"/usr/bin/bash", "bash launch.sh", 7, true},
         {"/opt/g/tarnwickgame", "./tarnwickgame", 7, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProc proc;
        ProcessScanner scanner{.processes = proc::ProcessList(proc.root())};
        scan_processes(scanner); // a process that starts while the scan runs
        // The process is set up after the first scan, so the second scan sees it as new.
        proc.set_process(7, "tarnwickgame", c.exe, c.arguments);
        auto scanned = scan_processes(scanner);
        ASSERT_EQ(scanned.size(), 1u);
        EXPECT_EQ(scanned[0].path, c.before.path);
        EXPECT_EQ(scanned[0].command_line, c.before.command_line);
        EXPECT_EQ(scanned[0].path_is_real, c.before.path_is_real);
        // Marks the process as judged; the check after the change shows that the mark was cleared.
        scanner.known[0].verdict = ProcessVerdict{};

        c.change(proc);
        scanned = scan_processes(scanner);
        ASSERT_EQ(scanned.size(), 1u);
        EXPECT_EQ(scanned[0].path, c.after.path);
        EXPECT_EQ(scanned[0].command_line, c.after.command_line);
        EXPECT_EQ(scanned[0].path_is_real, c.after.path_is_real);
        EXPECT_FALSE(scanner.known[0].verdict) << "judged again";
        // A single cache entry, holding the command line from after the change, so no entry from
        // before the change is left.
        ASSERT_EQ(scanner.command_lines.size(), 1u);
        EXPECT_EQ(scanner.command_lines.begin()->second.command_line, c.after.command_line);
    }
}

// process_path takes the executable link when it is present and not empty. Otherwise an absolute
// first argument, in Unix or Windows drive form, counts as a real path; otherwise the name is used
// and marked not real. An invalid byte in the link comes out as the three bytes of the UTF-8
// replacement character. For the wine loaders here, a drive path ending in .exe, in any letter
// case, replaces the loader; a bare name, an .msi file or winedbg keeps the loader's own path.
TEST(ProcessScan, PathRules) {
    struct Case {
        std::optional<std::string> exe;
        std::vector<std::string> arguments;
        std::string name;
        ProcessPath expected;
    };
    const Case cases[] = {
        {"/opt/game/bin/game", {"game"}, "game", {"/opt/game/bin/game", true}},
        {std::nullopt, {"/opt/game/bin/game"}, "game", {"/opt/game/bin/game", true}},
        {std::nullopt, {"game"}, "game", {"game", false}},
        {"", {}, "game", {"game", false}},
        {std::nullopt, {"C:\\x\\game.exe"}, "game.exe", {"C:\\x\\game.exe", true}},
        {"/opt/bad\xff", {}, "bad", {"/opt/bad\xef\xbf\xbd", true}},
        // The compatibility layer's loaders stand for the Windows program in their first argument.
        {"/usr/lib/wine/wine64-preloader", {"Z:\\g\\Game.EXE", "-w"}, "Game.EXE", {"Z:\\g\\Game.EXE", true}},
        {"/usr/bin/wine", {"C:/g/game.exe"}, "wine", {"C:/g/game.exe", true}},
        {"/usr/bin/wine64", {"game.exe"}, "wine64", {"/usr/bin/wine64", true}},
        {"/usr/bin/wine-preloader", {"Z:\\g\\setup.msi"}, "wine", {"/usr/bin/wine-preloader", true}},
        {"/usr/bin/winedbg", {"Z:\\g\\game.exe"}, "winedbg", {"/usr/bin/winedbg", true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(process_path(c.exe, c.arguments, c.name), c.expected) << c.exe.value_or("-");
}
