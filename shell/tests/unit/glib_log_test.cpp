#include "core/log.h"
#include "shell/window/glib_log.h"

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

TEST(GlibLog, LibraryRecordsReachTheFacadeWithTheirDomain) {
    auto sink = std::make_shared<CapturingSink>();
    facade::set_sink(sink, facade::Level::Info);
    shell::window::route_glib_log();
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget warning %d", 42);
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "a critical");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "filtered out at info");
    facade::set_sink(nullptr, facade::Level::Info);

    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[0].level, facade::Level::Warn);
    EXPECT_EQ(sink->records[0].target, "glib::Gtk");
    EXPECT_EQ(sink->records[0].message, "a widget warning 42");
    EXPECT_EQ(sink->records[1].level, facade::Level::Error);
    EXPECT_EQ(sink->records[2].target, "glib");
    EXPECT_EQ(sink->records[2].level, facade::Level::Info);
}
