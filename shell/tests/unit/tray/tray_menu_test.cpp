/*
 * Checks the tray menu that tray_menu builds from a version string, the keep-in-tray flag and the
 * autostart item state, and the mapping from entry ids back to tray actions. expect_menu compares
 * a built menu, field by field, against a table of Line rows. Any change to entry order, wording,
 * enabled state or check marks therefore fails here.
 */
#include "shell/tray/tray_menu.h"

#include <gtest/gtest.h>

using namespace tarnwick::shell;

namespace {

struct Line {
    const char* id;
    TrayEntryKind kind;
    const char* text;
    bool enabled;
    bool checked;
};

// The size is asserted first so the loop never indexes past either vector, and SCOPED_TRACE tags
// each failure with the index of the entry that differs.
void expect_menu(const std::vector<TrayMenuEntry>& menu, const std::vector<Line>& expected) {
    ASSERT_EQ(menu.size(), expected.size());
    for (size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i].id, expected[i].id);
        EXPECT_EQ(menu[i].kind, expected[i].kind);
        EXPECT_EQ(menu[i].text, expected[i].text);
        EXPECT_EQ(menu[i].enabled, expected[i].enabled);
        EXPECT_EQ(menu[i].checked, expected[i].checked);
    }
}

// Short aliases keep each expected entry to one row of the tables below.
constexpr auto Item = TrayEntryKind::Item;
constexpr auto Check = TrayEntryKind::CheckItem;
constexpr auto Separator = TrayEntryKind::Separator;

} // namespace

TEST(TrayMenu, FollowsTheVersionAndBothSwitches) {
    expect_menu(tray_menu("3.0.0", true, AutostartItem::Unchecked),
                {{"title", Item, "Tarnwick 3.0.0", false, false},
                 {"open", Item, "Open Tarnwick", true, false},
                 {"", Separator, "", true, false},
                 {"autostart", Check, "Start Tarnwick when you sign in", true, false},
                 {"keep", Check, "Minimize and close to the tray", true, true},
                 {"", Separator, "", true, false},
                 {"update", Item, "Check for updates\xE2\x80\xA6", true, false}, // one U+2026
                 {"", Separator, "", true, false},
                 {"quit", Item, "Quit Tarnwick", true, false}});
    // The second call swaps both switches. The autostart entry is at index 3 and keep at index 4
    // only while autostart is not Absent.
    auto menu = tray_menu("9.1", false, AutostartItem::Checked);
    EXPECT_EQ(menu[0].text, "Tarnwick 9.1");
    EXPECT_TRUE(menu[3].checked);
    EXPECT_FALSE(menu[4].checked);
}

TEST(TrayMenu, WithoutAutostartTheFirstSeparatorLeadsToKeep) {
    expect_menu(tray_menu("3.0.0", false, AutostartItem::Absent),
                {{"title", Item, "Tarnwick 3.0.0", false, false},
                 {"open", Item, "Open Tarnwick", true, false},
                 {"", Separator, "", true, false},
                 {"keep", Check, "Minimize and close to the tray", true, false},
                 {"", Separator, "", true, false},
                 {"update", Item, "Check for updates\xE2\x80\xA6", true, false},
                 {"", Separator, "", true, false},
                 {"quit", Item, "Quit Tarnwick", true, false}});
}

TEST(TrayMenu, IdsMapToActionsAndNothingElseDoes) {
    struct Case {
        const char* id;
        std::optional<TrayAction> action;
    } cases[] = {
        {"open", TrayAction::Open},
        {"autostart", TrayAction::ToggleAutostart},
        {"keep", TrayAction::ToggleMinimizeToTray},
        {"update", TrayAction::CheckForUpdates},
        {"quit", TrayAction::Quit},
        {"title", std::nullopt},
        {"", std::nullopt},
        {"Open", std::nullopt},
        {"quit ", std::nullopt},
    };
    // The last four cases show that the lookup is exact and case-sensitive: the title, an empty
    // id, a capitalised id and one with a trailing space all give no action.
    for (const auto& c : cases)
        EXPECT_EQ(tray_action_for(c.id), c.action) << c.id;
}
