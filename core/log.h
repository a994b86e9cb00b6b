#pragma once

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>

// The logging facade: records with a level, a target (the emitting module's path), a message and
// the source file and line. A filtered record costs one relaxed atomic load: the message is not
// formatted. The program installs one sink (the file logger) at start-up; before that, and in
// tests that install none, records are dropped.
//
//   TW_INFO("tarnwick_native", "Rich Presence on {}", path);
namespace tarnwick::core::log {

// Ordered from most to least severe, so "level <= max" means enabled. Off is only a filter: no
// record carries it.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// The target prefix of the window and event-loop layer. Its records are too frequent and too
// low-level for the log file (each pointer motion, each redraw) and the logger drops them all,
// whatever their level: "tarnwick_shell::window", "tarnwick_shell::window::event_loop", ...
inline constexpr std::string_view WINDOW_LAYER_TARGET = "tarnwick_shell::window";

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view file;
    unsigned line;
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Called on the logging thread; must be thread-safe.
    virtual void write(const Record& record) = 0;
    // Pushes out whatever the sink holds back.
    virtual void flush() {}
};

// Installs the sink and the most verbose level it wants; nullptr removes it.
void set_sink(std::shared_ptr<Sink> sink, Level max_level);

// Installs the sink unless one is installed already; then `sink` is dropped and nothing changes.
// Returns whether it was installed.
bool set_sink_once(std::shared_ptr<Sink> sink, Level max_level);

// Whether a sink is installed.
bool sink_installed();

// Flushes the installed sink, if any.
void flush();

namespace detail {
extern std::atomic<int> g_max_level; // 0 while no sink is installed
void dispatch(Level level, std::string_view target, std::string&& message, std::string_view file,
              unsigned line);
} // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

} // namespace tarnwick::core::log

#define TW_LOG(level, target, ...)                                                                           \
    do {                                                                                                     \
        if (::tarnwick::core::log::enabled(level))                                                           \
            ::tarnwick::core::log::detail::dispatch(level, target, fmt::format(__VA_ARGS__), __FILE__,       \
                                                    __LINE__);                                               \
    } while (0)

#define TW_ERROR(target, ...) TW_LOG(::tarnwick::core::log::Level::Error, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::core::log::Level::Warn, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::core::log::Level::Info, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::core::log::Level::Debug, target, __VA_ARGS__)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::core::log::Level::Trace, target, __VA_ARGS__)
