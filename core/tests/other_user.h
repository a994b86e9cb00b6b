#pragma once

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// A bash script run as another local user (nobody) through `setpriv`, standing in for a process of
// someone else on the same machine. Only root can switch users: tests skip with the reason from
// unavailable() otherwise. The process is killed when the object goes.
class OtherUserProcess {
  public:
    static constexpr uid_t UID = 65534;

    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0)
            return "needs root to run a peer under another uid (setpriv --reuid)";
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            return "needs /usr/bin/setpriv to run a peer under another uid";
        return std::nullopt;
    }

    // A script for a TCP listener on 127.0.0.1:`port`: it prints "listening", then for each
    // connection "got " and the line it read (if any), and answers `reply` (a line, no quotes).
    static std::string line_listener_script(uint16_t port, const std::string& reply) {
        return "exec perl -MIO::Socket::INET -e '$|=1; $SIG{PIPE}=\"IGNORE\"; "
               "my $s = IO::Socket::INET->new(LocalAddr=>\"127.0.0.1\", LocalPort=>" +
               std::to_string(port) +
               ", Listen=>8, ReuseAddr=>1) or die; print \"listening\\n\"; while (my $c = $s->accept) { "
               "my $line = <$c>; print \"got $line\" if defined $line; print $c \"" +
               reply + "\\n\"; close $c; }'";
    }

    // The script's standard output goes to `output`, which root opens before the switch.
    OtherUserProcess(const std::string& script, const std::filesystem::path& output) {
        std::string uid = "--reuid=" + std::to_string(UID), gid = "--regid=" + std::to_string(UID);
        const char* argv[] = {"setpriv",   uid.c_str(), gid.c_str(),    "--clear-groups",
                              "/bin/bash", "-c",        script.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, "/usr/bin/setpriv", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;
    ~OtherUserProcess() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0; }

    // The exit status once the script ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && !m_status && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }

  private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Runs `body` in a forked child that has become the other user, standing in for a client of
// someone else, and gives the byte `body` returns; 'u' when the switch failed. Nothing when no
// byte came within `timeout`: the child is killed then, so a hung peer can't hang the test. Only
// root can switch; the child should keep to simple calls, as the parent has other threads.
template <typename Body>
std::optional<char> verdict_as_other_user(Body body,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        char verdict = 'u';
        if (::setgroups(0, nullptr) == 0 && ::setgid(OtherUserProcess::UID) == 0 &&
            ::setuid(OtherUserProcess::UID) == 0)
            verdict = body();
        (void)!::write(result[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    std::optional<char> verdict;
    pollfd wanted{result[0], POLLIN, 0};
    char byte = 0;
    if (child > 0 && ::poll(&wanted, 1, static_cast<int>(timeout.count())) == 1 && ::read(result[0], &byte, 1) == 1)
        verdict = byte;
    ::close(result[0]);
    if (child > 0) {
        if (!verdict)
            ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return verdict;
}
