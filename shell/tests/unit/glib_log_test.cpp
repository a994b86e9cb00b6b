#include "core/file_logger.h"
#include "core/log.h"
#include "core/reports.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"
#include "shell/window/glib_log.h"

#include <glib-object.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace tarnwick;
namespace facade = tarnwick::core::log;

struct Captured {
    facade::Level level;
    std::string target;
    std::string message;
};

class CapturingSink : public facade::Sink {
  public:
    void write(const facade::Record& record) override {
        std::lock_guard lock(mutex);
        records.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    std::mutex mutex;
    std::vector<Captured> records;
};

// What GTK, GDK and WebKit log on their own: a warning and a critical in their domains, and a
// real GObject warning (a property that does not exist).
static void library_records() {
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget warning %d", 42);
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "a critical");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "a debug line");
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_set(object, "no-such-property", 1, nullptr);
    g_object_unref(object);
}

// With the program's own logger, library records are debug lines: at the usual info level they
// appear nowhere, at debug they are in the file; never a report, while the program's own
// warning makes one.
TEST(GlibLog, LibraryRecordsAreDebugLinesAndNeverReports) {
    struct Case {
        facade::Level level;
        bool library_lines;
    } cases[] = {{facade::Level::Info, false}, {facade::Level::Debug, true}, {facade::Level::Trace, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(facade::level_name(c.level));
        TempDir cache;
        ScopedEnv env;
        env.set("G_MESSAGES_DEBUG", std::nullopt);
        auto reporter = core::new_reporter(cache.path(), "http://127.0.0.1:1", "3.0.0");
        auto logger =
            std::make_shared<core::FileLogger>(cache.path(), reporter, core::ConsoleOnly::No, c.level);
        facade::set_sink(logger, c.level);
        shell::window::route_glib_log();
        library_records();
        TW_WARN("tarnwick_native", "our own warning");
        facade::set_sink(nullptr, facade::Level::Info);

        auto log = core::read_file(cache.path() / "tarnwick.log").value_or("");
        EXPECT_NE(log.find("WARN  tarnwick_native: our own warning"), std::string::npos);
        EXPECT_EQ(log.find("DEBUG glib::Gtk: warning: a widget warning 42") != std::string::npos,
                  c.library_lines)
            << log;
        EXPECT_EQ(log.find("WARN  glib"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR glib"), std::string::npos) << log;
        EXPECT_EQ(core::list_reports(*reporter).size(), 1u);
    }
}

// Every record comes through at debug with its domain and the library's level in the text; debug
// records only where GLib's own writer would show them.
TEST(GlibLog, RecordsKeepTheirDomainAndLevelName) {
    ScopedEnv env;
    env.set("G_MESSAGES_DEBUG", std::nullopt);
    auto sink = std::make_shared<CapturingSink>();
    facade::set_sink(sink, facade::Level::Debug);
    shell::window::route_glib_log();
    library_records();
    facade::set_sink(nullptr, facade::Level::Info);

    ASSERT_EQ(sink->records.size(), 4u);
    for (const auto& record : sink->records)
        EXPECT_EQ(record.level, facade::Level::Debug) << record.message;
    EXPECT_EQ(sink->records[0].target, "glib::Gtk");
    EXPECT_EQ(sink->records[0].message, "warning: a widget warning 42");
    EXPECT_EQ(sink->records[1].message, "critical: a critical");
    EXPECT_EQ(sink->records[2].target, "glib");
    EXPECT_EQ(sink->records[2].message, "no domain");
    EXPECT_EQ(sink->records[3].target, "glib::GLib-GObject");
}
