#pragma once

// Runs the test build of the program for real, on a temporary home of its own: configuration,
// cache and download folders, its own single-instance port, and a stand-in URL opener on PATH
// that records its arguments. Meant to run inside scripts/with-desktop.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often `part` stands in `text`, overlaps included.
inline size_t occurrences(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs a command and gives its standard output (trailing line break removed).
inline std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), got);
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

template <typename Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// The files and environment one program instance (or a pair of them) shares.
class ProgramHome {
  public:
    explicit ProgramHome(const std::string& origin) : m_origin(origin) {
        char pattern[] = "/tmp/tarnwick-e2e-XXXXXX";
        m_root = ::mkdtemp(pattern);
        std::filesystem::create_directories(bin());
        write_file(bin() / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened_file().string() + "\"\n");
        std::filesystem::permissions(bin() / "xdg-open", std::filesystem::perms::owner_all);
        m_port = free_loopback_port();
    }
    // Best effort: a destructor that throws would end the whole test program.
    ~ProgramHome() {
        std::error_code ignored;
        if (!std::getenv("TARNWICK_KEEP_E2E"))
            std::filesystem::remove_all(m_root, ignored);
    }

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path config_dir() const { return m_root / "config"; }
    std::filesystem::path cache_dir() const { return m_root / "cache"; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path downloads() const { return m_root / "downloads"; }
    std::filesystem::path bin() const { return m_root / "bin"; }
    std::filesystem::path opened_file() const { return m_root / "opened.txt"; }
    std::filesystem::path reports_dir() const { return cache_dir() / "error-reports"; }
    std::uint16_t instance_port() const { return m_port; }
    // The arguments the stand-in URL opener was called with, one a line.
    std::string opened() const { return read_file(opened_file()); }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            auto equals = text.find('=');
            env[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
        }
        for (const char* name : {"TARNWICK_RESTARTED", "TARNWICK_ALLOW_MULTIPLE", "TARNWICK_DEBUG",
                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "FLATPAK_ID", "APPIMAGE"})
            env.erase(name);
        env["TARNWICK_TEST_ORIGIN"] = m_origin;
        env["TARNWICK_CONFIG_DIR"] = config_dir();
        env["TARNWICK_CACHE_DIR"] = cache_dir();
        env["TARNWICK_INSTANCE_PORT"] = std::to_string(m_port);
        env["HOME"] = home();
        env["XDG_DOWNLOAD_DIR"] = downloads();
        env["XDG_DATA_HOME"] = m_root / "data";
        env["PATH"] = bin().string() + ":" + env["PATH"];
        env["TARNWICK_LOG"] = "debug";
        // No tray unless a test or its desktop asks for one (an empty value means the usual
        // libraries).
        env.try_emplace("TARNWICK_TEST_TRAY_LIBRARY", "libtarnwick-no-such-indicator.so.1");
        return env;
    }

  private:
    std::string m_origin;
    std::filesystem::path m_root;
    std::uint16_t m_port = 0;
};

// The process a signal may go to: none before a successful start (kill(-1) would reach every
// process the user may signal) nor once the process was reaped (its pid may be another's now).
inline std::optional<pid_t> signal_target(pid_t pid, bool reaped) {
    if (pid <= 0 || reaped)
        return std::nullopt;
    return pid;
}

class Program {
  public:
    // Starts `executable` with `args`; its standard streams go to a log file in the home.
    Program(const ProgramHome& home, std::vector<std::string> args,
            std::map<std::string, std::string> extra_env = {}, std::string executable = TARNWICK_TEST_PROGRAM)
        : m_log(home.root() / ("program-" + std::to_string(++s_count) + ".log")) {
        auto env = home.environment();
        for (auto& [name, value] : extra_env)
            env[name] = value;
        std::vector<std::string> env_texts;
        for (auto& [name, value] : env)
            env_texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), executable);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        started_at = std::chrono::steady_clock::now();
        started_at_wall = std::chrono::system_clock::now();
        // Desktops start programs with a soft limit of 1,024 descriptors, whatever the machine's.
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        rlimit desktop{std::min<rlim_t>(1024, own.rlim_max), own.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &desktop);
        if (posix_spawn(&m_pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        ::setrlimit(RLIMIT_NOFILE, &own);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (running())
            kill(SIGKILL);
        wait_exit(5s);
    }

    pid_t pid() const { return m_pid; }
    bool running() {
        if (m_status || m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            return false;
        }
        return true;
    }
    void kill(int signal) const {
        if (auto target = signal_target(m_pid, m_status.has_value()))
            ::kill(*target, signal);
    }

    // The exit status once the process ended within `timeout`; -signal when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
        eventually([&] { return !running(); }, timeout);
        if (!m_status)
            return std::nullopt;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -WTERMSIG(*m_status);
    }
    std::string log() const { return read_file(m_log); }

    std::chrono::steady_clock::time_point started_at;
    std::chrono::system_clock::time_point started_at_wall; // for times the page reports

  private:
    static inline int s_count = 0;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// X11 helpers over xdotool (the tests run on their own Xvfb display with openbox).
namespace x11 {

// The id of the visible window whose title is exactly `title`, once one appears.
inline std::optional<std::string> wait_for_window(const std::string& title,
                                                  std::chrono::milliseconds timeout = 20s) {
    std::string id;
    eventually(
        [&] {
            id =
                command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
            return !id.empty();
        },
        timeout);
    if (id.empty())
        return std::nullopt;
    return id;
}

inline std::string window_name(const std::string& id) {
    return command_output("xdotool getwindowname " + id);
}

inline bool is_visible(const std::string& title) {
    return !command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

// Whether the window exists and is mapped; a destroyed window is not.
inline bool is_viewable(const std::string& id) {
    return command_output("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

// Asks the window manager to close the window, as its close button does. Under load the window
// manager now and then drops the key press after the activation: pressed again while the window
// stays up.
inline void close_window(const std::string& id) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        command_output("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
        if (eventually([&] { return !is_viewable(id); }, 5s))
            return;
    }
}

inline void click(const std::string& id, int x, int y) {
    command_output("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " +
                   std::to_string(x) + " " + std::to_string(y) + " click 1");
}

inline void minimize_window(const std::string& id) {
    command_output("xdotool windowminimize --sync " + id);
}

// Activates the window, then types `keys` (xdotool key names) into it.
inline void keys(const std::string& id, const std::string& keys) {
    command_output("xdotool windowactivate --sync " + id + " key --clearmodifiers " + keys);
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where the window is and how big, as the X server has it.
inline Geometry geometry(const std::string& id) {
    auto text = command_output("xdotool getwindowgeometry " + id);
    std::smatch match;
    Geometry g;
    if (std::regex_search(text, match, std::regex(R"(Position: (-?\d+),(-?\d+))"))) {
        g.x = std::stoi(match[1]);
        g.y = std::stoi(match[2]);
    }
    if (std::regex_search(text, match, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
        g.width = std::stoi(match[1]);
        g.height = std::stoi(match[2]);
    }
    return g;
}

// A real pointer drag from (x, y) of the window, ten steps of (dx, dy), until `done` says the
// window followed. The window manager takes over once the page's message has reached the shell,
// and the page may still be loading on a busy machine: press, keep moving for a while, and try
// again while nothing changed.
template <typename Done>
bool drag_until(const std::string& id, int x, int y, int dx, int dy, Done done,
                std::chrono::milliseconds timeout = 30s) {
    std::string moves;
    for (int step = 0; step < 10; ++step)
        moves +=
            " mousemove_relative --sync -- " + std::to_string(dx) + " " + std::to_string(dy) + " sleep 0.1";
    return eventually(
        [&] {
            command_output("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " +
                           std::to_string(x) + " " + std::to_string(y) + " mousedown 1 sleep 0.5" + moves +
                           " sleep 0.3 mouseup 1");
            return eventually(done, 1s);
        },
        timeout);
}

} // namespace x11

} // namespace tarnwick::testing
