/*
 * Exercises the tray's two switches against a temporary config home: toggling the autostart entry
 * on disk, flipping and saving the minimize-to-tray setting, and routing tray actions to these
 * toggles. Before each test the fixture points the config variables at a fresh directory and
 * clears the packaging variables, so every test starts with no autostart entry and no settings
 * file. Records captures log output so that a refused change can be checked for its level and
 * text.
 */
#include "core/autostart.h"
#include "core/log.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "shell/tray/tray_toggles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tarnwick;
using namespace tarnwick::shell;

namespace {

// Stores each log record as its target and message joined by one space, with its level in a
// parallel vector at the same index.
struct Records : core::log::Sink {
    void write(const core::log::Record& record) override {
        lines.push_back(std::string(record.target) + " " + std::string(record.message));
        levels.push_back(record.level);
    }
    std::vector<std::string> lines;
    std::vector<core::log::Level> levels;
};

// A temporary home for the autostart entry and the settings file.
class TrayToggles : public ::testing::Test {
  protected:
    // Clearing FLATPAK_ID and APPIMAGE keeps the test runner's own environment from changing
    // whether autostart is offered.
    void SetUp() override {
        env.set("FLATPAK_ID", std::nullopt);
        env.set("APPIMAGE", std::nullopt);
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("TARNWICK_CONFIG_DIR", (home.path() / "tarnwick").string());
    }
    std::filesystem::path autostart_dir() const { return home.path() / "autostart"; }
    // Reads minimize_to_tray back from the saved settings file. It returns nullopt when no file
    // has been written yet.
    std::optional<bool> saved_keep() const {
        std::ifstream in(home.path() / "tarnwick" / "settings.json");
        if (!in)
            return std::nullopt;
        return nlohmann::json::parse(in).at("minimize_to_tray").get<bool>();
    }

    TempDir home;
    ScopedEnv env;
};

} // namespace

TEST_F(TrayToggles, AutostartFlipsTheEntryAndItsMark) {
    EXPECT_EQ(autostart_item(), AutostartItem::Unchecked);
    auto on = toggle_autostart();
    EXPECT_TRUE(on.checked);
    EXPECT_FALSE(on.failure);
    EXPECT_TRUE(std::filesystem::exists(core::autostart_file()));
    EXPECT_EQ(autostart_item(), AutostartItem::Checked);
    auto off = toggle_autostart();
    EXPECT_FALSE(off.checked);
    EXPECT_FALSE(off.failure);
    EXPECT_FALSE(std::filesystem::exists(core::autostart_file()));
}

// The mark shows the state read after a failed change, not the one asked for. Blocking files
// rather than permissions, so the failures hold for root too.
TEST_F(TrayToggles, FailedAutostartChangeKeepsTheRealState) {
    // A regular file with the autostart folder's name makes creating the entry fail.
    std::ofstream(autostart_dir()) << "a file where the folder belongs";
    auto on = toggle_autostart();
    EXPECT_FALSE(on.checked);
    ASSERT_TRUE(on.failure);
    EXPECT_FALSE(on.failure->empty());

    std::filesystem::remove(autostart_dir());
    std::filesystem::create_directories(core::autostart_file() / "inside");
    auto off = toggle_autostart(); // a non-empty folder in the entry's place reads as on
    EXPECT_TRUE(off.checked);
    ASSERT_TRUE(off.failure);
}

TEST_F(TrayToggles, FlatpakHasNoAutostartItemAndRefusesTheChange) {
    // Setting FLATPAK_ID, even to an empty string, makes the item Absent, and the refused toggle
    // leaves the disk untouched.
    env.set("FLATPAK_ID", "");
    EXPECT_EQ(autostart_item(), AutostartItem::Absent);
    auto toggle = toggle_autostart();
    EXPECT_FALSE(toggle.checked);
    EXPECT_EQ(toggle.failure,
              "This install can't start with the system; use the system's own startup settings");
    EXPECT_FALSE(std::filesystem::exists(autostart_dir()));
}

TEST_F(TrayToggles, KeepTwiceEndsWhereItStartedAndSavesEachTime) {
    core::Settings settings;
    settings.minimize_to_tray = true;
    EXPECT_FALSE(toggle_minimize_to_tray(settings));
    EXPECT_FALSE(settings.minimize_to_tray);
    EXPECT_EQ(saved_keep(), false);
    EXPECT_TRUE(toggle_minimize_to_tray(settings));
    EXPECT_TRUE(settings.minimize_to_tray);
    EXPECT_EQ(saved_keep(), true);
}

// No tray is passed. handle_tray_toggle reports true for the two switch actions and false for the
// other three, which leave the setting and the saved file as they were.
TEST_F(TrayToggles, OnlyTheTwoSwitchesAreHandledWithoutATray) {
    core::Settings settings;
    EXPECT_TRUE(handle_tray_toggle(TrayAction::ToggleMinimizeToTray, settings, nullptr));
    EXPECT_FALSE(settings.minimize_to_tray);
    EXPECT_TRUE(handle_tray_toggle(TrayAction::ToggleAutostart, settings, nullptr));
    EXPECT_TRUE(std::filesystem::exists(core::autostart_file()));
    for (auto action : {TrayAction::Open, TrayAction::CheckForUpdates, TrayAction::Quit})
        EXPECT_FALSE(handle_tray_toggle(action, settings, nullptr));
    EXPECT_FALSE(settings.minimize_to_tray);
    EXPECT_EQ(saved_keep(), false);
}

TEST_F(TrayToggles, FailedAutostartChangeIsAWarning) {
    auto records = std::make_shared<Records>();
    // A Trace threshold lets every record through, so the single captured line shows the refusal
    // is logged once, at Warn. The sink is removed before the assertions run.
    core::log::set_sink(records, core::log::Level::Trace);
    env.set("FLATPAK_ID", "org.example.Sandbox");
    core::Settings settings;
    EXPECT_TRUE(handle_tray_toggle(TrayAction::ToggleAutostart, settings, nullptr));
    core::log::set_sink(nullptr, core::log::Level::Trace);
    ASSERT_EQ(records->lines.size(), 1u);
    EXPECT_EQ(records->levels[0], core::log::Level::Warn);
    EXPECT_EQ(records->lines[0], "tarnwick_native start with the system: This install can't start with the "
                                 "system; use the system's own startup settings");
}
