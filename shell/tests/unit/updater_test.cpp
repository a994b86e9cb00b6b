// The updater feature's handling of states, page messages, the tray item and installs, through
// fakes of the page, the updater window, the tray and the installer.
#include "shell/updater/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnwick::shell {
namespace {

namespace update = core::update;
using nlohmann::json;

// One recorded page banner; the defaulted equality lets tests compare whole banners at once.
struct Banner {
    std::string label;
    std::string button;
    json action;
    bool operator==(const Banner&) const = default;
};

// Records every banner and discards plain page messages.
class FakePage : public PageChannel {
  public:
    void send_to_page(std::string_view, const json&) override {}
    void show_page_banner(std::string_view label, std::string_view button, const json& action) override {
        banners.push_back({std::string(label), std::string(button), action});
    }
    std::vector<Banner> banners;
};

// opened counts windows ever created, open counts those still alive, drags counts move requests,
// and scripts holds every script run in any window, in order.
struct WindowLog {
    int opened = 0;
    int open = 0;
    int drags = 0;
    std::vector<std::string> scripts;
};

class FakeUpdaterWindow : public UpdaterWindowControl {
  public:
    // The constructor and destructor keep open equal to the number of live fake windows, which is
    // how tests see a window close.
    explicit FakeUpdaterWindow(WindowLog& log) : m_log(log) { ++m_log.open; }
    ~FakeUpdaterWindow() override { --m_log.open; }
    window::WindowId window_id() const override { return 77; }
    void run_script(const std::string& script) override { m_log.scripts.push_back(script); }
    void begin_move_drag() override { ++m_log.drags; }

  private:
    WindowLog& m_log;
};

// Keeps only the latest update item and tooltip.
class FakeTray : public UpdateTray {
  public:
    void set_update_item(std::string_view text, bool enabled) override {
        item = UpdateItem{std::string(text), enabled};
    }
    void set_tooltip(std::string_view text) override { tooltip = text; }
    std::optional<UpdateItem> item;
    std::string tooltip;
};

class UpdaterTest : public testing::Test {
  protected:
    UpdaterTest() { updater.set_tray(&tray); }

    // Builds an Updater wired to the fixture. Window creation fails while window_fails is set, and
    // opened URLs and install calls are recorded. A successful install calls the passed save
    // before it returns.
    static std::unique_ptr<Updater> make(UpdaterTest& self) {
        return std::make_unique<Updater>(UpdaterParts{
            .origin = "http://127.0.0.1:1", // nothing listens: a check fails at once
            .proxy = EventLoopProxy(self.queue),
            .page = self.page,
            .open_window = [&self]() -> core::Result<std::unique_ptr<UpdaterWindowControl>> {
                if (self.window_fails)
                    return core::make_error("no screen");
                ++self.windows.opened;
                return std::make_unique<FakeUpdaterWindow>(self.windows);
            },
            .open_url = [&self](const std::string& url) { self.opened_urls.push_back(url); },
            .save_state = [&self] { ++self.saves; },
            .install = [&self](const std::filesystem::path& package,
                               const std::function<void()>& save) -> core::Result<> {
                // Every install attempt is recorded, failing ones included. save runs only on
                // success, which is what the saves count checks.
                self.installed.push_back(package);
                if (self.install_error)
                    return core::make_error("{}", *self.install_error);
                save();
                return {};
            },
        });
    }

    AfterUpdate message(std::string_view type) {
        return updater.on_updater_message(json{{"type", type}}.dump());
    }
    // The state object of the last push to the window.
    json last_push() const {
        if (windows.scripts.empty())
            return nullptr;
        const std::string& script = windows.scripts.back();
        // The pushed script wraps the state in a call, so the text between the first parenthesis
        // and the final character is the JSON. When nothing has been pushed, null is returned.
        auto start = script.find('(') + 1;
        return json::parse(script.substr(start, script.size() - start - 1));
    }
    // The events the update threads sent, waiting up to `count` of them.
    std::vector<update::UpdateState> events(std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<update::UpdateState> states;
        auto end = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms until count events arrive or the limit passes, so fewer than count can
        // be returned.
        while (states.size() < count && std::chrono::steady_clock::now() < end) {
            if (auto event = queue->pop())
                states.push_back(std::get<events::Update>(*event).state);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return states;
    }

    std::shared_ptr<window::UserEventQueue<UserEvent>> queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    FakePage page;
    FakeTray tray;
    WindowLog windows;
    bool window_fails = false;
    std::vector<std::string> opened_urls;
    std::vector<std::filesystem::path> installed;
    std::optional<std::string> install_error;
    int saves = 0;
    // make runs during member initialization, after page, tray and the other fields it captures,
    // because owner is declared after them.
    std::unique_ptr<Updater> owner = make(*this);
    Updater& updater = *owner;
};

// DOWNLOADING and READY are non-interactive; tests copy them and set interactive when the window
// should open.
const update::Downloading DOWNLOADING{"3.1.0", "Notes", 10, 100, false};
const update::Ready READY{"3.1.0", "/cache/updates/Tarnwick.AppImage", "Notes", false};
const update::Available AVAILABLE{"3.1.0", "http://127.0.0.1:1/download/linux/tarnwick.tar.gz", "Notes"};

TEST(UpdateView, StateObjectsAndTrayItems) {
    struct Case {
        update::UpdateState state;
        const char* object;
        UpdateItem item;
    };
    // Checking and UpToDate carry 3.0.0 as the current version, and Failed gives the same tray
    // item as UpToDate.
    const Case cases[] = {
        {update::Checking{}, R"({"current":"3.0.0","state":"checking"})", {"Checking for updates…", false}},
        {update::UpToDate{}, R"({"current":"3.0.0","state":"uptodate"})", {"Check for updates…", true}},
        {DOWNLOADING,
         R"({"done":10,"notes":"Notes","state":"downloading","total":100,"version":"3.1.0"})",
         {"Downloading Tarnwick 3.1.0…", false}},
        {READY,
         R"({"countdown":false,"notes":"Notes","state":"ready","version":"3.1.0"})",
         {"Restart to update", true}},
        {AVAILABLE,
         R"({"notes":"Notes","state":"notify","version":"3.1.0"})",
         {"Tarnwick 3.1.0 is out: download", true}},
        {update::Failed{"It broke"},
         R"({"error":"It broke","state":"failed"})",
         {"Check for updates…", true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_state_object(c.state, false).dump(), c.object);
        EXPECT_EQ(update_item(c.state), c.item) << c.object;
    }
    // countdown follows the second argument of update_state_object.
    EXPECT_EQ(update_state_object(READY, true)["countdown"], true);
    EXPECT_EQ(updater_state_script(json{{"state", "x"}}),
              R"(window.__updater && window.__updater({"state":"x"}))");
}

TEST(UpdateView, CentresOnTheAreaWithHalvesRoundedTowardZero) {
    struct Case {
        PixelRect area;
        double scale;
        PixelRect expected;
    };
    // For 1280x800 at scale 1, the window is 380x470, so x = (1280-380)/2 = 450 and y =
    // (800-470)/2 = 165. At 1.25, the size is 475 by 587.5, which becomes 588, and (1920-475)/2 =
    // 722.5 truncates to 722. For 201 wide, (201-380)/2 = -89.5 becomes -89, plus 10 gives -79.
    const Case cases[] = {
        {{0, 0, 1280, 800}, 1, {450, 165, 380, 470}},
        {{100, 50, 1281, 801}, 1, {550, 215, 380, 470}},
        {{0, 0, 2560, 1600}, 2, {900, 330, 760, 940}},
        {{0, 0, 1920, 1080}, 1.25, {722, 246, 475, 588}},
        // A smaller area: the window starts left of and above it, the odd pixel toward zero.
        {{10, 10, 201, 100}, 1, {-79, -175, 380, 470}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater_rect(c.area, c.scale), c.expected) << c.area.width << "x" << c.area.height;
}

TEST_F(UpdaterTest, EachStateIsStoredShownOnTheTrayAndPushed) {
    // A non-interactive state updates the tray and the stored state but opens no window.
    updater.on_update(update::Checking{});
    EXPECT_EQ(tray.item, (UpdateItem{"Checking for updates…", false}));
    EXPECT_EQ(updater.update_state()["state"], "checking");
    EXPECT_EQ(windows.opened, 0) << "only downloads and manual checks open the window";

    updater.on_update(AVAILABLE);
    EXPECT_EQ(tray.item, (UpdateItem{"Tarnwick 3.1.0 is out: download", true}));
    ASSERT_EQ(page.banners.size(), 1u);
    // Available yields a banner whose action opens the download URL.
    EXPECT_EQ(page.banners[0],
              (Banner{"Tarnwick 3.1.0 is out.", "Download", json{{"type", "open"}, {"url", AVAILABLE.url}}}));
    EXPECT_EQ(updater.update_state().dump(), R"({"notes":"Notes","state":"notify","version":"3.1.0"})");

    updater.on_update(READY);
    EXPECT_EQ(tray.item, (UpdateItem{"Restart to update", true}));
    EXPECT_EQ(tray.tooltip, "Tarnwick: 3.1.0 is ready to install");
    ASSERT_EQ(page.banners.size(), 2u);
    EXPECT_EQ(page.banners[1],
              (Banner{"Tarnwick 3.1.0 is ready.", "Restart to update", json{{"type", "update:install"}}}));
    EXPECT_EQ(updater.update_state()["countdown"], false);

    updater.on_update(update::Failed{"Gone"});
    EXPECT_EQ(tray.item, (UpdateItem{"Check for updates…", true}));
    EXPECT_TRUE(windows.scripts.empty()) << "nothing is pushed while the window is closed";
}

TEST_F(UpdaterTest, AnInteractiveDownloadOpensTheWindowOnceAndReadyCountsDown) {
    auto interactive = DOWNLOADING;
    interactive.interactive = true;
    updater.on_update(interactive);
    // The repeated state opens no second window.
    updater.on_update(interactive);
    EXPECT_EQ(windows.opened, 1);
    EXPECT_EQ(last_push()["state"], "downloading");
    EXPECT_EQ(tray.item, (UpdateItem{"Downloading Tarnwick 3.1.0…", false}));

    auto ready = READY;
    ready.interactive = true;
    updater.on_update(ready);
    EXPECT_EQ(last_push().dump(), R"({"countdown":true,"notes":"Notes","state":"ready","version":"3.1.0"})");
    EXPECT_TRUE(page.banners.empty()) << "no banner while the window is open";

    // The page asks for the state when it has loaded.
    windows.scripts.clear();
    // After the scripts are cleared, the ready message pushes the stored state again, countdown
    // included.
    EXPECT_EQ(message("ready"), AfterUpdate::Continue);
    EXPECT_EQ(last_push()["countdown"], true);
}

TEST_F(UpdaterTest, HidingDuringADownloadKeepsTheWindowClosedAndReadyGivesTheBanner) {
    auto interactive = DOWNLOADING;
    interactive.interactive = true;
    updater.on_update(interactive);
    // later closes the window and marks it dismissed, so the next interactive download does not
    // reopen it. The Ready that follows has no countdown and appears as a banner.
    message("later");
    EXPECT_EQ(windows.open, 0);
    EXPECT_TRUE(updater.updater_dismissed());
    updater.on_update(interactive);
    EXPECT_EQ(windows.opened, 1);

    auto ready = READY;
    ready.interactive = true;
    updater.on_update(ready);
    EXPECT_EQ(updater.update_state()["countdown"], false);
    ASSERT_EQ(page.banners.size(), 1u);
    EXPECT_EQ(page.banners[0].label, "Tarnwick 3.1.0 is ready.");
}

TEST_F(UpdaterTest, PageMessages) {
    updater.on_update(AVAILABLE);
    updater.on_tray_check_for_updates(); // opens the window on the stored state
    ASSERT_EQ(windows.open, 1);
    EXPECT_EQ(last_push()["state"], "notify");

    // Malformed JSON, a non-object, a non-string type, an unknown type and a missing type are all
    // ignored, and the window stays open.
    for (const char* ignored : {"not json", "[]", R"({"type":1})", R"({"type":"unknown"})", "{}"})
        EXPECT_EQ(updater.on_updater_message(ignored), AfterUpdate::Continue) << ignored;
    EXPECT_EQ(windows.open, 1);

    message("drag");
    EXPECT_EQ(windows.drags, 1);
    // install with no Ready state stored installs nothing and continues.
    EXPECT_EQ(message("install"), AfterUpdate::Continue) << "nothing is ready";
    EXPECT_TRUE(installed.empty());

    // download opens the stored Available URL and then closes the window as dismissed.
    message("download");
    EXPECT_EQ(opened_urls, std::vector<std::string>{AVAILABLE.url});
    EXPECT_EQ(windows.open, 0);
    EXPECT_TRUE(updater.updater_dismissed());
}

TEST_F(UpdaterTest, DownloadWithoutAPageStillClosesAndCloseSetsDismissed) {
    // With no stored answer, a manual check opens the window, while the background check against
    // the closed port fails.
    updater.start_manual_update_check();
    ASSERT_EQ(windows.open, 1);
    EXPECT_FALSE(updater.updater_dismissed());
    message("download");
    // With no Available stored there is no URL to open, yet the window still closes.
    EXPECT_TRUE(opened_urls.empty());
    EXPECT_EQ(windows.open, 0);
    EXPECT_TRUE(updater.updater_dismissed());

    updater.start_manual_update_check();
    EXPECT_FALSE(updater.updater_dismissed()) << "a manual check clears it";
    message("close");
    EXPECT_EQ(windows.open, 0);
    EXPECT_TRUE(updater.updater_dismissed());
}

TEST_F(UpdaterTest, AFailedInstallShowsTheErrorAndKeepsThePackageReady) {
    updater.on_update(READY);
    install_error = "The update wasn't installed";
    // With Ready stored, the tray's check item installs instead. The failure opens the window with
    // a Failed push, while the tray item still offers the restart.
    EXPECT_EQ(updater.on_tray_check_for_updates(), AfterUpdate::Continue);
    EXPECT_EQ(installed, std::vector<std::filesystem::path>{READY.path});
    EXPECT_EQ(windows.open, 1) << "the tray opens the window on the failure";
    EXPECT_FALSE(updater.updater_dismissed());
    EXPECT_EQ(last_push().dump(), R"({"error":"The update wasn't installed","state":"failed"})");
    EXPECT_EQ(tray.item, (UpdateItem{"Restart to update", true})) << "the item keeps offering the restart";

    windows.scripts.clear();
    EXPECT_EQ(message("install"), AfterUpdate::Continue);
    EXPECT_EQ(installed.size(), 2u) << "the package stays ready";
    EXPECT_EQ(last_push()["state"], "failed");
    // A failed install never reaches save, so saves stays zero until an install succeeds and Quit
    // is returned.
    EXPECT_EQ(saves, 0);

    install_error.reset();
    EXPECT_EQ(message("install"), AfterUpdate::Quit);
    EXPECT_EQ(saves, 1) << "the state is saved before the quit";
}

TEST_F(UpdaterTest, InstallFromTheBanner) {
    // Without a Ready state, the banner's install does nothing.
    EXPECT_EQ(updater.on_page_install(), AfterUpdate::Continue);
    EXPECT_TRUE(installed.empty()) << "nothing is ready";

    updater.on_update(READY);
    page.banners.clear();
    install_error = "Not running from an AppImage";
    EXPECT_EQ(updater.on_page_install(), AfterUpdate::Continue);
    ASSERT_EQ(page.banners.size(), 1u);
    // A failed install from the page shows the error in a banner whose OK button does nothing.
    EXPECT_EQ(page.banners[0], (Banner{"The update didn't install: Not running from an AppImage", "OK",
                                       json{{"type", "noop"}}}));
    install_error.reset();
    EXPECT_EQ(updater.on_page_install(), AfterUpdate::Quit);
}

TEST_F(UpdaterTest, AManualCheckShowsCheckingThenTheFailure) {
    updater.start_manual_update_check();
    EXPECT_EQ(windows.open, 1);
    EXPECT_EQ(last_push().dump(), R"({"current":"3.0.0","state":"checking"})");

    // No server listens on the origin's port, so the check thread sends Checking and then a Failed
    // whose message begins as shown.
    auto states = events(2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<update::Checking>(states[0]));
    ASSERT_TRUE(std::holds_alternative<update::Failed>(states[1]));
    EXPECT_TRUE(std::get<update::Failed>(states[1]).error.starts_with("Couldn't check for updates ("));

    // "retry" checks again.
    updater.on_update(states[1]);
    // The Failed state was fed back as the event loop would do it, so retry starts from a failed
    // state and a new check thread sends two more events.
    message("retry");
    EXPECT_EQ(last_push()["state"], "checking");
    EXPECT_EQ(events(2).size(), 2u);
}

TEST_F(UpdaterTest, AStoredAnswerOpensTheWindowWithoutANewCheck) {
    // For each stored answer, a manual check reopens the window on that answer. Waiting 300 ms for
    // an event that never comes shows that no check thread ran.
    for (const update::UpdateState& state : {update::UpdateState(AVAILABLE), update::UpdateState(READY)}) {
        updater.on_update(state);
        message("close");
        updater.start_manual_update_check();
        EXPECT_EQ(windows.open, 1);
        EXPECT_NE(last_push()["state"], "checking");
        EXPECT_TRUE(events(1, std::chrono::milliseconds(300)).empty()) << "no check started";
        message("close");
    }
}

TEST_F(UpdaterTest, AWindowThatCantOpenLeavesTheBanners) {
    // With window creation failing, an interactive download leaves no window open, so the later
    // interactive Ready falls back to a banner with no countdown.
    window_fails = true;
    auto interactive = DOWNLOADING;
    interactive.interactive = true;
    updater.on_update(interactive);
    EXPECT_FALSE(updater.updater_open());
    auto ready = READY;
    ready.interactive = true;
    updater.on_update(ready);
    EXPECT_EQ(updater.update_state()["countdown"], false);
    EXPECT_EQ(page.banners.size(), 1u);
}

} // namespace
} // namespace tarnwick::shell
