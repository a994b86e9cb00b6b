/*
 * Checks the pure decisions behind the tray icon. It covers whether the watcher's item list names
 * this connection, and which TrayState a watcher view and an elapsed wait give. It also covers the
 * message and log level for each absent state, and which bus names count as hosts.
 */
#include "shell/tray/status_notifier_watch.h"
#include "shell/tray/tray.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

TEST(TrayItemListed, ByTheBareNameOrTheNameAndAPath) {
    struct Case {
        std::vector<std::string> items;
        bool listed;
    } cases[] = {
        {{":1.5"}, true},
        {{":1.5/org/ayatana/NotificationItem/chat_tarnwick_Tarnwick"}, true},
        {{":1.7", ":1.5"}, true},
        {{":1.50"}, false}, // another connection whose name starts with ours
        {{":1.50/org/ayatana/NotificationItem/x"}, false},
        {{":1.4", "org.kde.StatusNotifierItem-5-1"}, false},
        {{}, false},
    };
    // An entry matches when it is the name alone or the name followed by a slash and a path. A
    // name that only shares the prefix, as in the :1.50 cases, does not match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items.empty() ? "(none)" : c.items.front());
        EXPECT_EQ(lists_item(c.items, ":1.5"), c.listed);
    }
}

// Pending becomes NoHost or NotListed only once waited_out is set, while a listed item under a
// host reads Shown whether or not the wait ran out.
TEST(TrayState, ShownOnlyWithAWatcherAHostAndTheItemListed) {
    struct Case {
        const char* what;
        WatcherView view;
        bool waited_out;
        TrayState state;
    } cases[] = {
        {"no answer yet", {}, false, TrayState::Pending},
        {"no answer in time", {}, true, TrayState::NoHost},
        {"no watcher", {.answered = true}, false, TrayState::NoHost},
        {"a watcher without a host", {true, true, false, {":1.5"}}, false, TrayState::NoHost},
        {"a host, the item not yet listed", {true, true, true, {":1.9"}}, false, TrayState::Pending},
        {"a host, the item never listed", {true, true, true, {":1.9"}}, true, TrayState::NotListed},
        {"a host and the item", {true, true, true, {":1.9", ":1.5"}}, false, TrayState::Shown},
        {"a host and the item, late", {true, true, true, {":1.5"}}, true, TrayState::Shown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray_state(c.view, ":1.5", c.waited_out), c.state) << c.what;
}

TEST(TrayState, EachAbsenceSaysWhy) {
    EXPECT_EQ(no_tray_reason(TrayState::NoHost), "no status-notifier host on this desktop");
    EXPECT_EQ(no_tray_reason(TrayState::NotListed), "the status-notifier watcher didn't list the icon");
}

// A desktop without a host is no fault to report; a host that never lists the icon is.
TEST(TrayState, OnlyAnIconTheHostNeverListedIsAWarning) {
    EXPECT_EQ(no_tray_level(TrayState::NoHost), core::log::Level::Info);
    EXPECT_EQ(no_tray_level(TrayState::NotListed), core::log::Level::Warn);
}

// Names under the host prefix with one or two numeric parts after it count as hosts. The watcher's
// own name and a unique connection name do not.
TEST(TrayHostName, TheWatcherProtocolsHostNames) {
    EXPECT_TRUE(is_host_name("org.kde.StatusNotifierHost-4242"));
    EXPECT_TRUE(is_host_name("org.kde.StatusNotifierHost-4242-1"));
    EXPECT_FALSE(is_host_name("org.kde.StatusNotifierWatcher"));
    EXPECT_FALSE(is_host_name(":1.5"));
}

} // namespace
} // namespace tarnwick::shell
