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

// With the program's own logger, library warnings make no line and no report, while the
// program's own warning makes both.
TEST(GlibLog, LibraryRecordsAppearNowhereAndMakeNoReport) {
    TempDir cache;
    ScopedEnv env;
    env.set("TARNWICK_DEBUG", std::nullopt);
    auto reporter = core::new_reporter(cache.path(), "http://127.0.0.1:1", "3.0.0");
    auto logger = std::make_shared<core::FileLogger>(cache.path(), reporter, core::ConsoleOnly::No,
                                                     facade::Level::Trace);
    facade::set_sink(logger, facade::Level::Trace);
    shell::window::route_glib_log();
    library_records();
    TW_WARN("tarnwick_native", "our own warning");
    facade::set_sink(nullptr, facade::Level::Info);

    auto log = core::read_file(cache.path() / "tarnwick.log").value_or("");
    EXPECT_NE(log.find("our own warning"), std::string::npos);
    EXPECT_EQ(log.find("glib"), std::string::npos) << log;
    EXPECT_EQ(core::list_reports(*reporter).size(), 1u);
}

// On the console at debug level they help: there they come through with their domain.
TEST(GlibLog, ConsoleDebugShowsLibraryRecordsWithTheirDomain) {
    ScopedEnv env;
    env.set("TARNWICK_DEBUG", "1");
    auto sink = std::make_shared<CapturingSink>();
    facade::set_sink(sink, facade::Level::Info);
    shell::window::route_glib_log();
    library_records();
    EXPECT_TRUE(sink->records.empty()) << "info is not debug";

    facade::set_sink(sink, facade::Level::Debug);
    library_records();
    facade::set_sink(nullptr, facade::Level::Info);

    ASSERT_EQ(sink->records.size(), 5u);
    EXPECT_EQ(sink->records[0].level, facade::Level::Warn);
    EXPECT_EQ(sink->records[0].target, "glib::Gtk");
    EXPECT_EQ(sink->records[0].message, "a widget warning 42");
    EXPECT_EQ(sink->records[1].level, facade::Level::Error);
    EXPECT_EQ(sink->records[2].target, "glib");
    EXPECT_EQ(sink->records[2].level, facade::Level::Info);
    EXPECT_EQ(sink->records[3].target, "glib::WebKit");
    EXPECT_EQ(sink->records[4].target, "glib::GLib-GObject");
}
