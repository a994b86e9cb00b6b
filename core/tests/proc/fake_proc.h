#pragma once

#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tarnwick::core::testing {

// A /proc of the test's own: process directories with the files the process list reads, which a
// test changes the way a process's would change.
class FakeProc {
  public:
    const std::filesystem::path& root() const { return m_dir.path(); }

    // Makes the pulse readable (our own pid namespace, a loadavg), so that refreshes may skip the
    // listing while neither number moves.
    void enable_pulse(std::uint32_t newest_pid) {
        std::filesystem::create_symlink(std::to_string(::getpid()), root() / "self");
        (void)write_file(root() / "loadavg", fmt::format("0.10 0.20 0.30 1/80 {}\n", newest_pid));
    }

    // A process named `name`; no executable link when `exe` is absent, no arguments when empty.
    void set_process(std::uint32_t pid, std::string_view name, const std::optional<std::string>& exe,
                     const std::vector<std::string>& arguments, const std::optional<std::string>& cwd = {}) {
        const auto dir = root() / std::to_string(pid);
        std::filesystem::create_directories(dir);
        (void)write_file(dir / "status", fmt::format("Name:\t{}\nTgid:\t{}\nPPid:\t1\n", name, pid));
        set_link(dir / "exe", exe);
        set_link(dir / "cwd", cwd);
        set_arguments(pid, arguments);
    }

    // A child of kthreadd, as kernels without a "Kthread" line in status tell kernel threads.
    void set_kernel_thread(std::uint32_t pid, std::string_view name) {
        const auto dir = root() / std::to_string(pid);
        std::filesystem::create_directories(dir);
        (void)write_file(dir / "status", fmt::format("Name:\t{}\nTgid:\t{}\nPPid:\t2\n", name, pid));
        (void)write_file(dir / "cmdline", "");
    }

    void set_exe(std::uint32_t pid, const std::optional<std::string>& exe) {
        set_link(root() / std::to_string(pid) / "exe", exe);
    }

    void set_arguments(std::uint32_t pid, const std::vector<std::string>& arguments) {
        std::string cmdline;
        for (const auto& argument : arguments)
            cmdline += argument + '\0';
        (void)write_file(root() / std::to_string(pid) / "cmdline", cmdline);
    }

  private:
    static void set_link(const std::filesystem::path& link, const std::optional<std::string>& target) {
        std::error_code ignored;
        std::filesystem::remove(link, ignored);
        if (target)
            std::filesystem::create_symlink(*target, link);
    }

    TempDir m_dir;
};

} // namespace tarnwick::core::testing
