#pragma once

#include "core/reports.h"
#include "core/settings.h"
#include "shell/app/user_event.h"
#include "shell/connectivity/connectivity.h"
#include "shell/games/game_detection.h"
#include "shell/main_window/main_window_control.h"
#include "shell/notifications/notifications.h"
#include "shell/page/page_messages.h"
#include "shell/rich_presence/activity_relay.h"
#include "shell/share/screen_share.h"
#include "shell/tray/tray.h"
#include "shell/updater/updater.h"

#include <glib.h>
#include <memory>
#include <string>
#include <vector>

// The router: it owns one object per feature and hands each event, window event and page message
// to the feature that owns it. Main thread only.
namespace tarnwick::shell {

// What start-up has built for the router.
struct AppParts {
    EventLoopProxy proxy;
    std::unique_ptr<MainWindowControl> main_window;
    core::Settings settings;
    std::string origin;
    std::string start_url;
    std::shared_ptr<core::Reporter> reporter; // none in tests that leave the "running" marker alone
    bool start_hidden = false;
    std::unique_ptr<PickerHost> picker_host; // none: screen sharing uses the web view's own picker
    UpdaterWindowOpener open_updater_window; // none: no updater window
};

class App {
  public:
    explicit App(AppParts parts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The background parts that follow the first load, in their order: the reachability probe
    // and the rich-presence server.
    void start_services();
    // The update thread, when update checks are on; after the other background parts.
    void start_update_checks();
    // The "detectable-games" thread, after the rich-presence server.
    void start_game_detection();

    // The loop's one handler. Sets the control flow to exit with 0 to quit.
    void handle_event(Event&& event, window::ControlFlow& flow);

    const core::Settings& settings() const { return m_settings; }
    const Connectivity& connectivity() const { return m_connectivity; }

  private:
    void on_loop_start();
    void build_tray();
    void on_tray_presence(const TrayPresence& presence);
    void without_tray(std::string_view reason, core::log::Level level);
    void on_loop_end();
    void on_window_event(const window::WindowEvent& event, window::ControlFlow& flow);

    // User events, one handler per variant: a variant without one does not compile.
    void on_user_event(events::PageMessage& event, window::ControlFlow& flow);
    void on_user_event(events::GamesDetected& event, window::ControlFlow& flow);
    void on_user_event(events::RpcActivity& event, window::ControlFlow& flow);
    void on_user_event(events::NotificationClicked& event, window::ControlFlow& flow);
    void on_user_event(events::PickerMessage& event, window::ControlFlow& flow);
    void on_user_event(events::StreamerTools& event, window::ControlFlow& flow);
    void on_user_event(events::PickerSources& event, window::ControlFlow& flow);
    void on_user_event(events::PageTitle& event, window::ControlFlow& flow);
    void on_user_event(events::Connectivity& event, window::ControlFlow& flow);
    void on_user_event(events::Update& event, window::ControlFlow& flow);
    void on_user_event(events::UpdaterMessage& event, window::ControlFlow& flow);
    void on_user_event(events::TrayAction& event, window::ControlFlow& flow);
    void on_user_event(events::ShowWindow& event, window::ControlFlow& flow);
    void on_user_event(events::OpenExternal& event, window::ControlFlow& flow);
    void on_user_event(events::LoadUrl& event, window::ControlFlow& flow);

    // Main-page messages, one handler per message type: a type without one does not compile.
    void on_page(page::Zoom& message, window::ControlFlow& flow);
    void on_page(page::Open& message, window::ControlFlow& flow);
    void on_page(page::Focus& message, window::ControlFlow& flow);
    void on_page(page::Media& message, window::ControlFlow& flow);
    void on_page(page::Notify& message, window::ControlFlow& flow);
    void on_page(page::ActivityReplay& message, window::ControlFlow& flow);
    void on_page(page::ToolsReplay& message, window::ControlFlow& flow);
    void on_page(page::WindowDrag& message, window::ControlFlow& flow);
    void on_page(page::WindowResize& message, window::ControlFlow& flow);
    void on_page(page::WindowMinimize& message, window::ControlFlow& flow);
    void on_page(page::WindowMaximize& message, window::ControlFlow& flow);
    void on_page(page::WindowFullscreen& message, window::ControlFlow& flow);
    void on_page(page::WindowClose& message, window::ControlFlow& flow);
    void on_page(page::TitlebarReady& message, window::ControlFlow& flow);
    void on_page(page::TitlebarStyle& message, window::ControlFlow& flow);
    void on_page(page::CapturePick& message, window::ControlFlow& flow);
    void on_page(page::CaptureCancel& message, window::ControlFlow& flow);
    void on_page(page::CaptureFailed& message, window::ControlFlow& flow);
    void on_page(page::UpdateInstall& message, window::ControlFlow& flow);
    void on_offline_page(OfflinePageMessage message, window::ControlFlow& flow);

    // The one close rule of the main window (its close button, the page's "window:close"): save,
    // then hide into the tray where that is wanted, else quit.
    void request_close(window::ControlFlow& flow);
    // Saves the window state and the settings, then quits ("Quit Tarnwick", a signal to end).
    void save_and_quit(window::ControlFlow& flow);
    // A successful update install has saved the state already: only the quit is left.
    static void after_update(AfterUpdate after, window::ControlFlow& flow);
    void save_settings();
    bool minimize_hides() const;
    void watch_end_signals();

    EventLoopProxy m_proxy;
    core::Settings m_settings;
    std::string m_origin;
    std::string m_start_url;
    std::shared_ptr<core::Reporter> m_reporter;
    bool m_start_hidden;

    // Features, in the order they are built; each gets only the interfaces it needs.
    std::unique_ptr<MainWindowControl> m_main_window;
    Connectivity m_connectivity;
    Notifications m_notifications;
    ActivityRelay m_activities;
    ScreenShare m_share;
    Updater m_updater;
    GameDetection m_games;

    // Built at the loop's first event; none where no tray library could be loaded. It counts
    // only while a panel shows it (Tray::shown).
    std::unique_ptr<Tray> m_tray;
    bool m_no_tray_said = false;
    std::unique_ptr<UpdateTray> m_tray_update_item;
    std::vector<guint> m_signal_sources;
};

// Runs the loop with the router until a branch quits, drops the router and returns the loop's
// exit code (0 after a quit).
int run_app(EventLoop& loop, std::unique_ptr<App> app);

} // namespace tarnwick::shell
