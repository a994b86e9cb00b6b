#include "shell/window/glib_log.h"

#include "core/env.h"
#include "core/log.h"

#include <atomic>
#include <cstdlib>
#include <glib.h>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::shell::window {

namespace log = core::log;

// Set once by route_glib_log: whether library records may reach the facade at all. Off, they
// would flood the log file and turn the libraries' routine warnings (the accessibility bus's
// "Couldn't connect" at every start) into error reports.
static std::atomic<bool> s_forward{false};

static log::Level facade_level(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING)
        return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return log::Level::Info;
    return log::Level::Debug;
}

static std::string_view field_text(const GLogField& field) {
    if (!field.value)
        return {};
    const char* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, size_t(field.length));
}

static GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                        gpointer) {
    log::Level level = facade_level(flags);
    if (!s_forward.load(std::memory_order_relaxed) || !log::enabled(log::Level::Debug) ||
        !log::enabled(level))
        return G_LOG_WRITER_HANDLED;
    std::string_view message, domain, file;
    unsigned line = 0;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if (key == "MESSAGE")
            message = field_text(fields[i]);
        else if (key == "GLIB_DOMAIN")
            domain = field_text(fields[i]);
        else if (key == "CODE_FILE")
            file = field_text(fields[i]);
        else if (key == "CODE_LINE")
            line = unsigned(std::strtoul(std::string(field_text(fields[i])).c_str(), nullptr, 10));
    }
    std::string target = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
    log::detail::dispatch(level, target, std::string(message), file, line);
    return G_LOG_WRITER_HANDLED;
}

void route_glib_log() {
    s_forward = core::env_is_one("TARNWICK_DEBUG");
    // GLib takes a writer only once per process; a later call just reads the variable again.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_facade, nullptr, nullptr); });
}

} // namespace tarnwick::shell::window
