#include "core/log.h"
#include "session_services.h"
#include "shell/notifications.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Records : core::log::Sink {
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(record.target) + " " + std::string(record.message));
        levels.push_back(record.level);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<core::log::Level> levels;
};

class Notifications : public testing::Test {
  protected:
    void SetUp() override { core::log::set_sink(records, core::log::Level::Trace); }
    void TearDown() override {
        core::log::set_sink(nullptr, core::log::Level::Trace);
        std::filesystem::remove_all(dir);
    }

    // Shows `request` on a thread of its own, as the program does.
    std::future<core::Result<NotificationOutcome>> show(NotificationRequest request) {
        return std::async(std::launch::async, [request] { return show_desktop_notification(request); });
    }

    std::filesystem::path dir = test::make_temp_dir();
    test::PrivateBus bus{dir};
    std::shared_ptr<Records> records = std::make_shared<Records>();
};

static std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST_F(Notifications, ShowsTheCutTextsAndReportsTheDefaultAction) {
    test::Dunst dunst(dir);
    auto request = notification_request(json{{"type", "notify"},
                                             {"id", repeat("i", 70)},
                                             {"title", repeat("\xC3\xA9", 300)},
                                             {"body", repeat("b", 2000)}});
    std::promise<std::string> clicked;
    auto shown = std::async(std::launch::async, [&] {
        show_notification(request, [&](const std::string& id) { clicked.set_value(id); });
    });
    ASSERT_TRUE(test::wait_until([&] { return dunst.displayed() == 1; }));
    dunst.invoke_default_action();

    auto click = clicked.get_future();
    ASSERT_EQ(click.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(click.get(), repeat("i", 64));
    ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);

    ASSERT_TRUE(test::wait_until([&] { return !dunst.shown().empty(); }));
    EXPECT_EQ(dunst.shown(),
              "app=Tarnwick\nsummary=" + repeat("\xC3\xA9", 200) + "\nbody=" + repeat("b", 1000) + "\n");
    EXPECT_TRUE(records->lines.empty());
}

TEST_F(Notifications, DismissingSendsNothing) {
    test::Dunst dunst(dir);
    auto outcome = show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(test::wait_until([&] { return dunst.displayed() == 1; }));
    dunst.dismiss();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, NotificationOutcome::Closed);
}

TEST_F(Notifications, EndsWhenTheServiceLeavesTheBus) {
    test::Dunst dunst(dir);
    auto outcome = show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(test::wait_until([&] { return dunst.displayed() == 1; }));
    dunst.stop();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, NotificationOutcome::ServiceGone);
}

TEST_F(Notifications, EndsWhenTheBusGoesAway) {
    test::Dunst dunst(dir);
    auto outcome = show({.id = "n1", .title = "Hi", .body = "x"});
    ASSERT_TRUE(test::wait_until([&] { return dunst.displayed() == 1; }));
    bus.kill();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the thread waits for ever";
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, NotificationOutcome::ServiceGone);
}

TEST_F(Notifications, WithoutAServiceOnlyWarns) {
    bool clicked = false;
    show_notification({.id = "n1", .title = "Hi", .body = "x"}, [&](const std::string&) { clicked = true; });
    EXPECT_FALSE(clicked);
    ASSERT_EQ(records->lines.size(), 1u);
    EXPECT_EQ(records->levels[0], core::log::Level::Warn);
    EXPECT_TRUE(records->lines[0].starts_with("tarnwick_native notification: ")) << records->lines[0];
    EXPECT_NE(records->lines[0].find("org.freedesktop.Notifications"), std::string::npos)
        << records->lines[0];
}

} // namespace
} // namespace tarnwick::shell
