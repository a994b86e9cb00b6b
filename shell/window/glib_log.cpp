#include "shell/window/glib_log.h"

#include "core/log.h"

#include <cstdlib>
#include <glib.h>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::shell::window {

namespace log = core::log;

// The libraries' own levels don't count here: their warnings are routine (the accessibility
// bus's "Couldn't connect" at every start) or say what the program reports in its own words (the
// status-icon library's "Unable to connect to the Notification Watcher"). So every record is a
// debug line: in the log at debug level, never a report.
static constexpr log::Level LIBRARY_LEVEL = log::Level::Debug;

// The library's own level, kept in the line for whoever reads it.
static std::string_view level_prefix(GLogLevelFlags flags) {
    if (flags & G_LOG_LEVEL_ERROR)
        return "error: ";
    if (flags & G_LOG_LEVEL_CRITICAL)
        return "critical: ";
    if (flags & G_LOG_LEVEL_WARNING)
        return "warning: ";
    return "";
}

static std::string_view field_text(const GLogField& field) {
    if (!field.value)
        return {};
    const char* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, size_t(field.length));
}

static GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                        gpointer) {
    if (!log::enabled(LIBRARY_LEVEL))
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
    // Their debug and info records are as many as GLib's own writer would drop (unless
    // G_MESSAGES_DEBUG asks for them): the same rule here.
    if (g_log_writer_default_would_drop(flags, domain.empty() ? nullptr : std::string(domain).c_str()))
        return G_LOG_WRITER_HANDLED;
    std::string target = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
    log::detail::dispatch(LIBRARY_LEVEL, target, std::string(level_prefix(flags)) + std::string(message),
                          file, line);
    return G_LOG_WRITER_HANDLED;
}

void route_glib_log() {
    // GLib takes a writer only once per process.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_facade, nullptr, nullptr); });
}

} // namespace tarnwick::shell::window
