#include "core/log.h"

#include <mutex>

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

void detail::dispatch(Level level, std::string_view target, std::string&& message, std::string_view file,
                      unsigned line) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(s_sink_mutex);
        sink = s_sink;
    }
    if (sink)
        sink->write(Record{level, target, message, file, line});
}

} // namespace tarnwick::core::log
