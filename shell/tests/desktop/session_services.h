#pragma once

// Services that desktop tests start for themselves: a private session bus that starts nothing on
// demand, a real notification server (dunst) on it that records what it shows, and a real
// status-notifier watcher, the registry that panels read tray icons from.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnwick::test {

// A child process that is ended (SIGTERM, then reaped) when this goes away.
class Child {
  public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int stdout_fd = -1) {
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return m_pid; }
    void stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

// Runs a command to its end and gives its standard output.
inline std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    return pattern;
}

// A session bus of our own without service files, so that no notification server is started
// on demand. Sets DBUS_SESSION_BUS_ADDRESS for this process while it lives.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        auto config = dir / "bus.conf";
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        m_daemon = Child({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                         fds[1]);
        ::close(fds[1]);
        std::string address;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(fds[0]);
        if (address.empty())
            throw std::runtime_error("dbus-daemon gave no address");
        const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (previous)
            m_previous = previous;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_address = address;
    }
    ~PrivateBus() {
        if (m_previous)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_previous->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    const std::string& address() const { return m_address; }
    // The bus dies at once, telling its clients nothing.
    void kill() {
        ::kill(m_daemon.pid(), SIGKILL);
        m_daemon.stop();
    }

  private:
    Child m_daemon;
    std::string m_address;
    std::optional<std::string> m_previous;
};

// Whether someone owns `name` on the current session bus.
inline bool bus_name_has_owner(const std::string& name) {
    return run_command("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                       "--method org.freedesktop.DBus.NameHasOwner " +
                       name + " 2>/dev/null")
               .find("true") != std::string::npos;
}

// dunst on the current session bus. Notifications never expire, and every one from "Tarnwick"
// is written to `record_file` as "app=", "summary=" and "body=" lines.
class Dunst {
  public:
    explicit Dunst(const std::filesystem::path& dir) : m_record(dir / "shown.txt") {
        auto script = dir / "record.sh";
        std::ofstream(script)
            << "#!/bin/sh\nprintf 'app=%s\\nsummary=%s\\nbody=%s\\n' \"$1\" \"$2\" \"$3\" >> '"
            << m_record.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        auto config = dir / "dunstrc";
        std::ofstream(config) << "[global]\n    font = DejaVu Sans 10\n"
                              << "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n"
                              << "[urgency_critical]\n    timeout = 0\n"
                              << "[record]\n    appname = Tarnwick\n    script = " << script.string() << "\n";
        m_process = Child({"dunst", "-config", config.string()});
        if (!wait_until([] { return bus_name_has_owner("org.freedesktop.Notifications"); }))
            throw std::runtime_error("dunst did not take the notification service");
    }

    int displayed() const { return std::atoi(run_command("dunstctl count displayed 2>/dev/null").c_str()); }
    void invoke_default_action() const { run_command("dunstctl action 0"); }
    void dismiss() const { run_command("dunstctl close"); }
    void stop() { m_process.stop(); }

    // What the notification script recorded so far.
    std::string shown() const {
        std::ifstream in(m_record);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::filesystem::path m_record;
    Child m_process;
};

// status-notifier-watcher on the current session bus, once it owns its name.
class StatusNotifierWatcher {
  public:
    static constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
    static constexpr const char* PATH = "/StatusNotifierWatcher";

    StatusNotifierWatcher() : m_process({"status-notifier-watcher"}) {
        if (!wait_until([] { return bus_name_has_owner(NAME); }))
            throw std::runtime_error("status-notifier-watcher did not take its name");
    }

    // The watcher dies at once, as in a crash.
    void kill() {
        ::kill(m_process.pid(), SIGKILL);
        m_process.stop();
    }

  private:
    Child m_process;
};

} // namespace tarnwick::test
