#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::core::testing {

// A copy of the idle test program under `name` in `dir`, so that the process's executable path
// ends in that name.
inline std::filesystem::path idle_program_named(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::filesystem::copy_file(IDLE_PROCESS, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A process started by the test, killed and reaped when dropped or on end().
class ChildProcess {
  public:
    // Returned from posix_spawn, the child may still be inside exec: its executable already shows,
    // its arguments not yet. Unless told not to, the constructor waits (at most 10 s) until they do,
    // or the child has ended, so what a test reads next is the running program.
    enum class Wait { UntilRunning, No };

    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_dir = {}, Wait wait = Wait::UntilRunning) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!working_dir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int failed = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed)
            throw std::runtime_error("cannot start " + program.string());
        if (wait == Wait::UntilRunning)
            wait_until_running(program);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { end(); }

    pid_t pid() const { return m_pid; }

    void end() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

  private:
    void wait_until_running(const std::filesystem::path& program) {
        const auto cmdline = "/proc/" + std::to_string(m_pid) + "/cmdline";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(cmdline);
            if (file.get() != std::ifstream::traits_type::eof())
                return;
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == m_pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        end();
        throw std::runtime_error(program.string() + " didn't get through exec within 10 s");
    }

    pid_t m_pid = -1;
};

// A process table of the test's own, for a scan to read in place of /proc: a folder of links to
// the /proc/<pid> of the children it started, so that nothing else running on the machine gets in.
class ChildTable {
  public:
    explicit ChildTable(std::filesystem::path root) : m_root(std::move(root)) {
        std::filesystem::create_directories(m_root);
    }

    const std::filesystem::path& root() const { return m_root; }

    std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        const std::filesystem::path& working_dir = {}) {
        auto child = std::make_unique<ChildProcess>(program, arguments, working_dir);
        std::filesystem::create_symlink("/proc/" + std::to_string(child->pid()), link(child->pid()));
        return child;
    }

    // Unlisted first: the pid may go to another process once this one is reaped.
    void end(ChildProcess& child) {
        std::error_code ignored;
        std::filesystem::remove(link(child.pid()), ignored);
        child.end();
    }

  private:
    std::filesystem::path link(pid_t pid) const { return m_root / std::to_string(pid); }

    std::filesystem::path m_root;
};

} // namespace tarnwick::core::testing
