/*
 * Checks how the package kind is detected, how the running program's /proc exe link is read, and
 * how updates are installed and the program restarted. The PackageKind tests build a small root
 * under a temporary folder and pass the environment and the executable path through the callbacks
 * in PackageKindInputs, so package_kind reads nothing from the real system. The Install fixture
 * writes a shell script as the downloaded package and sets variables through m_env. Scripts on
 * PATH or used as the package write what they receive to files. The tests read those files back
 * and compare error messages as exact text.
 */
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"
#include "core/update/install.h"
#include "core/update/package_kind.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace tarnwick::core;
using namespace tarnwick::core::update;

namespace {

// The message install_update gives when pkexec exits with a nonzero code or dies by a signal;
// every failing pkexec case compares against it.
const std::string FAILED_INSTALL =
    "The update wasn't installed (the password prompt was cancelled or the package manager failed)";

// ASSERT_TRUE in a void helper only returns from this helper, so the calling test goes on; the
// 0755 mode lets the script be run through a PATH lookup.
void write_executable(const std::filesystem::path& path, const std::string& script) {
    ASSERT_TRUE(write_file(path, script));
    ::chmod(path.c_str(), 0755);
}

std::string read(const std::filesystem::path& path) {
    // The cap of 1 << 31 bytes fits any file these tests write; a missing or unreadable file reads
    // as "<missing>", so a comparison fails with readable output.
    return read_file(path, std::size_t(1) << 31).value_or("<missing>");
}

// Both loops share one 10 second deadline and poll every 10 ms; on timeout the last text read is
// returned, possibly "<missing>", so the caller's check fails instead of hanging.
std::string wait_for_file(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The writer may still be at it: wait for its closing line.
    std::string text;
    while (!(text = read(path)).ends_with("end\n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
}

// Each case gets a fresh root, files under it, an environment map and an executable path, and
// package_kind must give the expected kind.
TEST(PackageKind, FollowsTheFirstRuleThatApplies) {
    struct Case {
        std::vector<const char*> files; // under the root
        std::map<std::string, std::string> env;
        const char* executable;
        PackageKind kind;
    };
    // Both paths are relative to the test root: the dpkg information list of the package, and an
    // rpm program.
    const char* DPKG = "var/lib/dpkg/info/tarnwick-native.list";
    const char* RPM = "usr/bin/rpm";
    // From the cases: FLATPAK_ID set, even to "", or .flatpak-info present wins over everything;
    // then a nonempty APPIMAGE; then dpkg or rpm only for an absolute executable under /usr or
    // /opt, with dpkg beating rpm. "/usr2/bin" shows the match is by whole path parts, and the
    // last case shows that only the exact variable names count.
    const Case cases[] = {
        {{}, {{"FLATPAK_ID", ""}}, "/usr/bin/tarnwick", PackageKind::Flatpak},
        {{".flatpak-info"}, {}, "/usr/bin/tarnwick", PackageKind::Flatpak},
        {{".flatpak-info/"}, {}, "/app/bin/tarnwick", PackageKind::Flatpak}, // a directory counts
        {{".flatpak-info", DPKG}, {{"APPIMAGE", "/x"}}, "/usr/bin/tarnwick", PackageKind::Flatpak},
        // An empty path names no AppImage.
        {{}, {{"APPIMAGE", ""}}, "/tmp/.mount_x/tarnwick", PackageKind::Tar},
        {{DPKG}, {{"APPIMAGE", ""}}, "/usr/bin/tarnwick", PackageKind::Deb},
        {{DPKG}, {{"APPIMAGE", "/home/u/T.AppImage"}}, "/usr/bin/tarnwick", PackageKind::AppImage},
        {{DPKG}, {}, "/usr/bin/tarnwick", PackageKind::Deb},
        {{DPKG, RPM}, {}, "/usr/lib/tarnwick/tarnwick", PackageKind::Deb},
        {{DPKG}, {}, "/usr/local/bin/tarnwick", PackageKind::Deb},
        {{DPKG}, {}, "/usr2/bin/tarnwick", PackageKind::Tar},
        {{RPM}, {}, "/opt/Tarnwick/tarnwick", PackageKind::Rpm},
        {{}, {}, "/opt/Tarnwick/tarnwick", PackageKind::Tar},
        {{DPKG, RPM}, {}, "/home/u/Tarnwick/tarnwick", PackageKind::Tar},
        {{DPKG}, {}, "usr/bin/tarnwick", PackageKind::Tar},
        {{DPKG}, {}, "", PackageKind::Tar},
        {{DPKG}, {{"FLATPAK", "1"}, {"APPIMAGE_X", "1"}}, "/opt/t", PackageKind::Deb},
    };
    for (const auto& c : cases) {
        TempDir root;
        // A trailing slash marks a directory: for ".flatpak-info/" the parent path is the
        // ".flatpak-info" folder itself, so create_directories makes it and no file is written.
        for (std::string file : c.files) {
            std::filesystem::create_directories((root.path() / file).parent_path());
            if (!file.ends_with('/')) {
                ASSERT_TRUE(write_file(root.path() / file, ""));
            }
        }
        PackageKindInputs inputs;
        inputs.root = root.path();
        // Names missing from the map give nullopt, so an unset variable differs from one set to
        // "".
        inputs.env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        inputs.executable = [&] { return std::filesystem::path(c.executable); };
        EXPECT_EQ(package_kind(inputs), c.kind) << c.executable << " with " << c.files.size() << " files";
    }
}

// The same inputs object is reused: adding usr/bin/rpm under the root and then changing the
// captured path must each change the result.
TEST(PackageKind, ReadsItsInputsAnewEachCall) {
    TempDir root;
    std::string executable = "/usr/bin/tarnwick";
    PackageKindInputs inputs;
    inputs.root = root.path();
    inputs.env = [](const char*) { return std::nullopt; };
    // This captures executable by reference, so assigning it later is seen by the next call.
    inputs.executable = [&] { return std::filesystem::path(executable); };
    EXPECT_EQ(package_kind(inputs), PackageKind::Tar);
    std::filesystem::create_directories(root.path() / "usr/bin");
    ASSERT_TRUE(write_file(root.path() / "usr/bin/rpm", ""));
    EXPECT_EQ(package_kind(inputs), PackageKind::Rpm);
    executable = "/home/u/tarnwick";
    EXPECT_EQ(package_kind(inputs), PackageKind::Tar);
}

// After a package upgrade the running file is gone and its link says so: a restart must start the
// file that replaced it.
TEST(RunningExecutable, NamesTheFileThatReplacedTheRunningOne) {
    TempDir temp;
    std::filesystem::path program = temp.path() / "tarnwick";
    // The child runs a copy of sleep under the name tarnwick in the temporary folder, so its exe
    // link points there.
    std::filesystem::copy_file("/bin/sleep", program);
    char seconds[] = "30";
    // sleep reads its seconds from argv[1]; argv[0] is only a program name.
    char* argv[] = {seconds, seconds, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
    std::filesystem::path link = "/proc/" + std::to_string(child) + "/exe";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Poll every 5 ms, for up to 10 seconds, until the link names the copy.
    while (running_executable(link) != program && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(running_executable(link), program);

    std::filesystem::copy_file("/bin/sleep", temp.path() / "tarnwick.new");
    // The rename puts a new file at the name while the child keeps running the old one; a file
    // exists at the name, so the bare name is expected.
    std::filesystem::rename(temp.path() / "tarnwick.new", program);
    EXPECT_EQ(running_executable(link), program);

    std::filesystem::remove(program);
    // With nothing left at the name, the link's text comes back unchanged, suffix included.
    EXPECT_EQ(running_executable(link), program.string() + " (deleted)");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A link that can't be read gives an empty path, not an error.
    EXPECT_EQ(running_executable(temp.path() / "no such link"), std::filesystem::path());
}

// Each test gets its own temporary folder, a package script and a cleared FLATPAK_ID.
class Install : public ::testing::Test {
  protected:
    TempDir m_temp;
    ScopedEnv m_env;
    // This initializer uses m_temp, so m_temp must stay declared before it.
    std::filesystem::path m_package = m_temp.path() / "download" / "new.AppImage";

    void SetUp() override {
        std::filesystem::create_directories(m_package.parent_path());
        ASSERT_TRUE(write_file(m_package, "#!/bin/sh\necho the new copy\n"));
        // install_update_and_restart detects the kind itself, and a set FLATPAK_ID, even an empty
        // one, would make that Flatpak.
        m_env.set("FLATPAK_ID", std::nullopt);
    }
};

TEST_F(Install, AppImageIsReplacedInItsFolder) {
    std::filesystem::path folder = m_temp.path() / "apps";
    std::filesystem::path target = folder / "Tarnwick.AppImage";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_file(target, "the old copy"));
    ::chmod(target.c_str(), 0600);
    m_env.set("APPIMAGE", target.string());

    ASSERT_TRUE(install_update(PackageKind::AppImage, m_package));
    EXPECT_EQ(read(target), read(m_package));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0755));
    // Listing the folder shows the temporary copy was moved over the target and nothing else was
    // left behind.
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path());
    EXPECT_EQ(left, std::vector{target});
}

// The new content goes first to the AppImage's name with its extension replaced by "new": a
// directory in that place shows the name, as the copy fails on it and leaves the AppImage be.
TEST_F(Install, AppImageCopyGoesToTheNewExtensionFirst) {
    struct Case {
        const char* target;
        const char* temporary;
    };
    // Only the last extension is replaced, a name without one gets ".new" added, and a leading dot
    // does not start an extension.
    const Case cases[] = {
        {"Tarnwick.AppImage", "Tarnwick.new"},
        {"Tarnwick-3.0.0.x86_64.AppImage", "Tarnwick-3.0.0.x86_64.new"},
        {"Tarnwick", "Tarnwick.new"},
        {".Tarnwick", ".Tarnwick.new"},
    };
    for (const auto& c : cases) {
        TempDir folder;
        ASSERT_TRUE(write_file(folder.path() / c.target, "old"));
        // A directory at the temporary name makes the copy fail before the AppImage is touched.
        std::filesystem::create_directory(folder.path() / c.temporary);
        m_env.set("APPIMAGE", (folder.path() / c.target).string());
        auto result = install_update(PackageKind::AppImage, m_package);
        ASSERT_FALSE(result) << c.target;
        EXPECT_EQ(result.error().message, (folder.path() / c.temporary).string() + " is not a regular file")
            << c.target;
        EXPECT_EQ(read(folder.path() / c.target), "old");
    }
}

TEST_F(Install, AppImageFailuresAreReported) {
    // With APPIMAGE unset, the install is refused.
    m_env.set("APPIMAGE", std::nullopt);
    EXPECT_EQ(install_update(PackageKind::AppImage, m_package).error().message,
              "Not running from an AppImage");

    // An empty path is no AppImage either: nothing lands in the working folder.
    TempDir working;
    // Working from an empty folder shows that an empty APPIMAGE leads to no relative write.
    std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(working.path());
    m_env.set("APPIMAGE", "");
    EXPECT_EQ(install_update(PackageKind::AppImage, m_package).error().message,
              "Not running from an AppImage");
    // With an empty APPIMAGE the restart target falls back to the running executable.
    EXPECT_EQ(restart_program(), running_executable());
    std::filesystem::current_path(was);
    EXPECT_TRUE(std::filesystem::is_empty(working.path()));

    m_env.set("APPIMAGE", (m_temp.path() / "Tarnwick.AppImage").string());
    ASSERT_TRUE(write_file(m_temp.path() / "Tarnwick.AppImage", "old"));
    // A missing package gives the OS error text with its code, and the old AppImage stays as it
    // was.
    EXPECT_EQ(install_update(PackageKind::AppImage, m_temp.path() / "missing").error().message,
              "No such file or directory (os error 2)");
    EXPECT_EQ(read(m_temp.path() / "Tarnwick.AppImage"), "old");

    // Flatpak and Tar copies are never installed by the updater, and both give the same message.
    for (PackageKind kind : {PackageKind::Flatpak, PackageKind::Tar})
        EXPECT_EQ(install_update(kind, m_package).error().message,
                  "This copy of Tarnwick is updated by downloading the new version");
}

// Something planted at the temporary name is neither written through nor moved over the AppImage.
TEST_F(Install, AppImageCopyIsWrittenOnlyAsAPlainFile) {
    std::filesystem::path target = m_temp.path() / "Tarnwick.AppImage";
    std::filesystem::path temporary = m_temp.path() / "Tarnwick.new";
    std::filesystem::path outside = m_temp.path() / "outside";
    ASSERT_TRUE(write_file(target, "old"));
    ASSERT_TRUE(write_file(outside, "not the updater's"));
    // The temporary name is a symbolic link to a file outside the update.
    std::filesystem::create_symlink(outside, temporary);
    m_env.set("APPIMAGE", target.string());
    auto result = install_update(PackageKind::AppImage, m_package);
    ASSERT_FALSE(result);
    // The link is refused, its target keeps its text, and the link itself is left in place.
    EXPECT_EQ(result.error().message, temporary.string() + " is not a regular file");
    EXPECT_EQ(read(outside), "not the updater's");
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(std::filesystem::is_symlink(temporary));
}

// A stand-in "pkexec" first on the search path records its arguments, one a line, and ends as told.
TEST_F(Install, PackagesGoThroughPkexecWithAnArgumentVector) {
    std::filesystem::path bin = m_temp.path() / "bin";
    std::filesystem::path log = m_temp.path() / "pkexec.log";
    std::filesystem::create_directories(bin);
    // The script writes each argument on its own line to $PKEXEC_LOG, then kills itself with
    // SIGKILL when PKEXEC_END is "signal" and otherwise exits with that value as its code.
    write_executable(bin / "pkexec",
                     "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$PKEXEC_LOG\"\n"
                     "case \"$PKEXEC_END\" in signal) kill -9 $$;; *) exit \"$PKEXEC_END\";; esac\n");
    // bin comes first, so this pkexec is found before any other.
    m_env.set("PATH", bin.string() + ":/usr/bin:/bin");
    m_env.set("PKEXEC_LOG", log.string());
    // Words a shell would act on stay one argument.
    std::filesystem::path package = m_temp.path() / "tarnwick $(touch pwned) ;x.deb";

    struct Case {
        PackageKind kind;
        const char* end;
        std::string arguments;
        bool success;
    };
    // Deb runs "dpkg -i" and Rpm runs "rpm -U --replacepkgs" through pkexec. Exit codes 1 and 126
    // and death by a signal all fail with the same message, and the log still shows the arguments.
    const Case cases[] = {
        {PackageKind::Deb, "0", "dpkg\n-i\n" + package.string() + "\n", true},
        {PackageKind::Rpm, "0", "rpm\n-U\n--replacepkgs\n" + package.string() + "\n", true},
        {PackageKind::Deb, "1", "dpkg\n-i\n" + package.string() + "\n", false},
        {PackageKind::Rpm, "126", "rpm\n-U\n--replacepkgs\n" + package.string() + "\n", false},
        {PackageKind::Deb, "signal", "dpkg\n-i\n" + package.string() + "\n", false},
    };
    for (const auto& c : cases) {
        // Removing the log means each case reads only what its own run wrote; a run that never
        // started pkexec reads "<missing>".
        std::filesystem::remove(log);
        m_env.set("PKEXEC_END", c.end);
        auto result = install_update(c.kind, package);
        EXPECT_EQ(result.has_value(), c.success) << c.end;
        if (!result) {
            EXPECT_EQ(result.error().message, FAILED_INSTALL);
        }
        EXPECT_EQ(read(log), c.arguments) << c.end;
    }
    // The path is relative, so this looks in the current folder, where the touch in the package
    // name would land if the name ever reached a shell.
    EXPECT_FALSE(std::filesystem::exists("pwned"));

    // PATH then names a folder that doesn't exist, so pkexec can't be found. The failure to start
    // comes back as the OS error text, not the failed-install message.
    m_env.set("PATH", (m_temp.path() / "empty").string());
    EXPECT_EQ(install_update(PackageKind::Deb, package).error().message,
              "No such file or directory (os error 2)");
}

// The stand-in new copy records its arguments, its marker and whether a descriptor that was open
// in the old copy reached it.
TEST_F(Install, RestartStartsTheNewCopyWithTheMarkerAndNoArguments) {
    std::filesystem::path record = m_temp.path() / "record";
    std::filesystem::path target = m_temp.path() / "apps" / "Tarnwick.AppImage";
    std::filesystem::create_directories(target.parent_path());
    ASSERT_TRUE(write_file(target, "the old copy"));
    // The script writes its argument count, the marker value, how many environment entries carry
    // the marker, and whether descriptor 50 is open in its own /proc entry. It ends with "end",
    // which wait_for_file waits for.
    ASSERT_TRUE(write_file(m_package, "#!/bin/sh\n{ echo \"new copy: $# arguments\"\n"
                                      "echo \"marker: $TARNWICK_RESTARTED\"\n"
                                      "env | grep -c ^TARNWICK_RESTARTED=\n"
                                      "if [ -e /proc/$$/fd/50 ]; then echo fd open; else echo fd closed; fi\n"
                                      "echo end; } > \"$RECORD\"\n"));
    m_env.set("APPIMAGE", target.string());
    m_env.set("RECORD", record.string());
    // Setting the marker beforehand checks that the restart replaces it: the expected record shows
    // "1" and a single entry.
    m_env.set("TARNWICK_RESTARTED", "0");
    int inherited = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC, as a careless listener might be
    // The descriptor is moved to 50, the number the script checks.
    ASSERT_EQ(::dup2(inherited, 50), 50);

    int saved = 0;
    // The callback counts its calls; a successful install with a restart must call it exactly
    // once.
    auto result = install_update_and_restart(m_package, [&] { ++saved; });
    ::close(50);
    ::close(inherited);
    // The descriptors are closed before this check, so a failed assertion leaves none open.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(wait_for_file(record), "new copy: 0 arguments\nmarker: 1\n1\nfd closed\nend\n");
    // Reap every child that has already ended, without blocking; the loop stops once none are left
    // to collect.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST_F(Install, FailedInstallStartsNothingAndSavesNothing) {
    m_env.set("APPIMAGE", std::nullopt);
    int saved = 0;
    // The test program runs from the build tree: a tar copy.
    auto result = install_update_and_restart(m_package, [&] { ++saved; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "This copy of Tarnwick is updated by downloading the new version");
    EXPECT_EQ(saved, 0);
}

TEST_F(Install, StartingAMissingProgramIsAnError) {
    // A missing program is reported as an OS error and nothing is started.
    auto result = start_new_copy(m_temp.path() / "missing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

} // namespace
