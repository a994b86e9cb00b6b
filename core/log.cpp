#include "core/log.h"

#include <mutex>
#include <utility>

namespace tarnwick::core::log {

namespace detail {
std::atomic<int> g_max_level{0};
}

// The sink is replaced rarely and read on every record: readers copy the shared_ptr under a
// short lock so a sink being replaced stays alive until its last record is written.
static std::mutex s_sink_mutex;
static std::shared_ptr<Sink> s_sink;

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
    std::lock_guard lock(s_sink_mutex);
    s_sink = std::move(sink);
    detail::g_max_level.store(s_sink ? static_cast<int>(max_level) : 0, std::memory_order_relaxed);
}

bool set_sink_once(std::shared_ptr<Sink> sink, Level max_level) {
    std::lock_guard lock(s_sink_mutex);
    if (s_sink || !sink)
        return false;
    s_sink = std::move(sink);
    detail::g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
    return true;
}

static std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(s_sink_mutex);
    return s_sink;
}

bool sink_installed() {
    return current_sink() != nullptr;
}

void flush() {
    if (auto sink = current_sink())
        sink->flush();
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Off:
        return "OFF";
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    std::unreachable();
}

void detail::dispatch(Level level, std::string_view target, std::string&& message, std::string_view file,
                      unsigned line) {
    auto sink = current_sink();
    if (sink)
        sink->write(Record{level, target, message, file, line});
}

} // namespace tarnwick::core::log
