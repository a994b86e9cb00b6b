#pragma once

#include <chrono>
#include <mutex>
#include <string>

// What a listener does when accept fails because descriptors or kernel memory ran out: the
// connection stays in the backlog and every accept fails at once, so the listener pauses instead
// of spinning, and says so in the log at most once a minute.
namespace tarnwick::core {

inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// EMFILE, ENFILE, ENOBUFS and ENOMEM: errors that pass once something is freed.
bool is_exhaustion(int error);

class ExhaustionNotice {
  public:
    // `target` and `listener` name the log line's target and the listener in its text.
    ExhaustionNotice(std::string target, std::string listener);
    // Logs a warning with `error` unless one was logged within the last minute. Thread-safe.
    void note(int error);

  private:
    std::string m_target;
    std::string m_listener;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_last{}; // guarded by m_mutex
    bool m_logged = false;                          // guarded by m_mutex
};

} // namespace tarnwick::core
