/*
 * Routes each event of the loop to the feature objects the App owns. The constructor builds those
 * features in member order and hands them the proxy, the main window's page and callbacks that
 * write into m_settings and save it. handle_event resets the flow to wait, then dispatches. The
 * first event watches end signals and builds the tray. Window events go to screen share first,
 * then the updater, then the main window. User events and page messages go to one overload per
 * variant. Every quit sets the flow to exit with 0. run_app keeps the default GLib main context
 * referenced until the App is gone.
 */
#include "shell/app/app.h"

#include "core/build_config.h"
#include "core/log.h"
#include "core/routes.h"
#include "shell/main_window/external_links.h"
#include "shell/tray/tray_toggles.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <glib-unix.h>
#include <system_error>
#include <type_traits>
#include <variant>

namespace tarnwick::shell {

using window::ControlFlow;

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

// Copies the four share_* settings into the form that screen share reads through its
// read_preferences callback.
static SharePreferences share_preferences(const core::Settings& settings) {
    return {settings.share_height, settings.share_fps, settings.share_audio, settings.share_chosen};
}

// The reverse copy, used by save_preferences before the settings are written to disk.
static void set_share_preferences(core::Settings& settings, const SharePreferences& prefs) {
    settings.share_height = prefs.height;
    settings.share_fps = prefs.fps;
    settings.share_audio = prefs.audio;
    settings.share_chosen = prefs.chosen;
}

// With a native title bar the system draws the window buttons, so the offline page shows none of
// its own.
static OfflineButtons offline_buttons(const core::Settings& settings) {
    return settings.native_title_bar ? OfflineButtons::None : OfflineButtons::Window;
}

// Members are built in their declaration order, so m_origin, m_start_url, m_settings and
// m_main_window already exist when the features built from them receive them. The lambdas that
// capture this reach m_settings.
App::App(AppParts parts)
    : m_proxy(parts.proxy), m_settings(std::move(parts.settings)), m_origin(std::move(parts.origin)),
      m_start_url(std::move(parts.start_url)), m_reporter(std::move(parts.reporter)),
      m_start_hidden(parts.start_hidden), m_main_window(std::move(parts.main_window)),
      m_connectivity(m_origin, m_start_url, offline_buttons(m_settings), *m_main_window, m_proxy),
      m_notifications(
          [proxy = m_proxy](const std::string& id) { proxy.send(events::NotificationClicked{id}); }),
      m_activities(m_main_window->page()),
      m_share(ScreenShareParts{
          .origin = m_origin,
          .page = &m_main_window->page(),
          .host = std::move(parts.picker_host),
          .read_preferences = [this] { return share_preferences(m_settings); },
          .save_preferences =
              [this](const SharePreferences& prefs) {
                  // A new share choice changes the settings in memory and saves all settings at
                  // once.
                  set_share_preferences(m_settings, prefs);
                  save_settings();
              },
          .proxy = m_proxy,
      }),
      m_updater(UpdaterParts{
          .origin = m_origin,
          .proxy = m_proxy,
          .page = m_main_window->page(),
          .open_window = std::move(parts.open_updater_window),
          .open_url = [](const std::string& url) { open_external(url); },
          .save_state =
              [this] {
                  // The geometry goes into the settings first, so the same save records it.
                  m_main_window->save_geometry(m_settings);
                  save_settings();
              },
          .install = {},
      }),
      m_games(m_origin, m_main_window->page(), m_proxy) {}

App::~App() {
    // Removing each source runs its destroy callback, which deletes the proxy copy made for that
    // signal.
    for (guint source : m_signal_sources)
        g_source_remove(source);
}

void App::start_services() {
    m_connectivity.start_probe();
}

void App::start_update_checks() {
    if (m_settings.check_updates)
        m_updater.start_update_thread(!m_start_hidden);
}

void App::after_update(AfterUpdate after, ControlFlow& flow) {
    // Only Quit ends the loop; any other result leaves the flow at wait.
    if (after == AfterUpdate::Quit)
        flow.set_exit(0);
}

void App::start_game_detection() {
    m_games.start();
}

// A session's logout, Ctrl+C and a closed terminal end the program the way "Quit Tarnwick" does.
void App::watch_end_signals() {
    // Each signal gets its own heap copy of the proxy. GLib holds that copy and frees it through
    // the destroy callback.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto* proxy = new EventLoopProxy(m_proxy);
        m_signal_sources.push_back(g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal,
            [](gpointer data) -> gboolean {
                // Goes through the tray's Quit path, so geometry and settings are saved.
                // G_SOURCE_CONTINUE keeps the watch for later signals.
                static_cast<EventLoopProxy*>(data)->send(events::TrayAction{TrayAction::Quit});
                return G_SOURCE_CONTINUE;
            },
            proxy, [](gpointer data) { delete static_cast<EventLoopProxy*>(data); }));
    }
}

bool App::minimize_hides() const {
    // Hiding needs a tray icon that a panel shows, to come back from.
    return m_settings.minimize_to_tray && m_tray && m_tray->shown();
}

void App::save_settings() {
    // A failed save is logged at info and nothing else; the settings stay changed in memory.
    if (auto saved = core::save_settings(m_settings); !saved)
        TW_INFO(LOG_TARGET, "couldn't save the settings: {}", saved.error().message);
}

void App::request_close(ControlFlow& flow) {
    // close decides between hiding and quitting from minimize_hides; true means the loop should
    // end.
    if (m_main_window->close(m_settings, minimize_hides()))
        flow.set_exit(0);
}

void App::save_and_quit(ControlFlow& flow) {
    m_main_window->save_geometry(m_settings);
    save_settings();
    flow.set_exit(0);
}

namespace {

// The updater's item in the tray menu, and the tray's tooltip.
class TrayUpdateItem final : public UpdateTray {
  public:
    // Adapts the tray to the updater's UpdateTray interface. It holds a reference to the tray,
    // which must outlive it.
    explicit TrayUpdateItem(Tray& tray) : m_tray(tray) {}
    void set_update_item(std::string_view text, bool enabled) override {
        m_tray.set_update_item(text, enabled);
    }
    void set_tooltip(std::string_view text) override { m_tray.set_tooltip(text); }

  private:
    Tray& m_tray;
};

} // namespace

void App::build_tray() {
    // Tray actions are posted through the proxy and handled later as TrayAction events. Presence
    // changes call on_tray_presence directly.
    auto tray = shell::build_tray(
        core::build_config::VERSION, m_settings.minimize_to_tray, autostart_item(),
        [proxy = m_proxy](TrayAction action) { proxy.send(events::TrayAction{action}); },
        [this](const TrayPresence& presence) { on_tray_presence(presence); });
    if (!tray) {
        // A tray that fails to build is treated like one that is not shown: it is logged at warn
        // level and a hidden window is shown.
        without_tray(tray.error().message, core::log::Level::Warn);
        return;
    }
    m_tray = std::move(*tray);
    // The item is built only after m_tray holds the tray, and the updater gets a raw pointer to
    // it.
    m_tray_update_item = std::make_unique<TrayUpdateItem>(*m_tray);
    m_updater.set_tray(m_tray_update_item.get());
}

void App::on_tray_presence(const TrayPresence& presence) {
    if (presence.shown) {
        TW_INFO(LOG_TARGET, "tray icon shown");
        return;
    }
    without_tray(presence.reason, no_tray_level(presence.state));
}

// Without a tray a hidden window (a hidden start, or one hidden into a tray that went away) has
// no way back: it shows. Said once at `level`; a tray that goes and comes later is news only.
void App::without_tray(std::string_view reason, core::log::Level level) {
    // Only the first report uses `level`; every later one is logged at info.
    if (m_no_tray_said) {
        TW_INFO(LOG_TARGET, "tray icon gone: {}", reason);
    } else {
        TW_LOG(level, LOG_TARGET, "no tray icon: {}", reason);
        m_no_tray_said = true;
    }
    if (!m_main_window->is_visible())
        m_main_window->show();
}

void App::on_loop_start() {
    TW_INFO(LOG_TARGET, "window open, loading {}", m_start_url);
    // Watches the end signals at the first event, while the loop is running.
    watch_end_signals();
    // A hidden start stays hidden until the bus has told whether a panel shows the icon.
    build_tray();
}

void App::on_loop_end() {
    // Teardown runs in reverse: the updater drops its pointer, then the item, then the tray, so
    // nothing is left pointing at a freed tray.
    m_updater.set_tray(nullptr);
    m_tray_update_item.reset();
    m_tray.reset();
    // Some setups have no reporter, and then the marker is left alone.
    if (m_reporter)
        core::remove_running_marker(*m_reporter);
}

void App::on_window_event(const window::WindowEvent& event, ControlFlow& flow) {
    // Screen share sees every event first, and true means it consumed it. The updater's windows
    // come next; only their close requests act, and their other events are dropped.
    if (m_share.on_window_event(event))
        return;
    if (m_updater.owns_window(event.window)) {
        if (event.kind == window::WindowEventKind::CloseRequested)
            m_updater.on_close_requested();
        return;
    }
    if (event.window != m_main_window->window_id())
        return;
    switch (event.kind) {
    case window::WindowEventKind::CloseRequested:
        request_close(flow);
        return;
    case window::WindowEventKind::Resized:
    case window::WindowEventKind::Moved:
    case window::WindowEventKind::Focused:
    case window::WindowEventKind::Unfocused:
        // Size, position and focus changes push the title bar state again and let screen share
        // follow the main window.
        m_main_window->push_titlebar_state();
        m_share.on_main_window_changed();
        // With hiding on, a minimized window that is still visible is hidden into the tray.
        if (minimize_hides() && m_main_window->is_minimized() && m_main_window->is_visible())
            m_main_window->hide();
        return;
    }
}

// User events.

void App::on_user_event(events::PageMessage& event, ControlFlow& flow) {
    // A body that does not parse is dropped without a log.
    auto parsed = parse_page_body(event.body);
    if (!parsed)
        return;
    // The sender is judged from its origin, the app's origin and the offline state. Main-page
    // messages parse into a variant that is visited onto the on_page overloads; the offline page
    // has its own smaller set.
    switch (classify_page_sender(event.origin, m_origin, m_connectivity.offline())) {
    case PageSender::MainPage:
        if (auto message = parse_main_page_message(*parsed))
            std::visit([&](auto& item) { on_page(item, flow); }, *message);
        return;
    case PageSender::OfflinePage:
        if (auto message = parse_offline_page_message(*parsed))
            on_offline_page(*message, flow);
        return;
    case PageSender::Ignored:
        return;
    }
}

void App::on_user_event(events::GamesDetected& event, ControlFlow&) {
    m_activities.on_games_detected(event.games);
}

void App::on_user_event(events::RpcActivity& event, ControlFlow&) {
    m_activities.on_rpc_activity(std::move(event.activity));
}

void App::on_user_event(events::NotificationClicked& event, ControlFlow&) {
    // The window comes forward before the page is told which notification id was clicked.
    m_main_window->bring_forward();
    m_main_window->page().send_to_page("notification", nlohmann::json{{"id", event.id}});
}

void App::on_user_event(events::PickerMessage& event, ControlFlow&) {
    m_share.on_picker_message(event.body);
}

void App::on_user_event(events::PickerSources& event, ControlFlow&) {
    m_share.on_picker_sources(event);
}

void App::on_user_event(events::StreamerTools& event, ControlFlow&) {
    m_games.on_streamer_tools(std::move(event.names));
}

void App::on_user_event(events::Update& event, ControlFlow&) {
    m_updater.on_update(std::move(event.state));
}

void App::on_user_event(events::UpdaterMessage& event, ControlFlow& flow) {
    // An updater page message can end in a quit.
    after_update(m_updater.on_updater_message(event.body), flow);
}

void App::on_user_event(events::PageTitle& event, ControlFlow&) {
    m_main_window->set_page_title(event.title);
}

void App::on_user_event(events::Connectivity& event, ControlFlow&) {
    m_connectivity.on_probe_result(event.online, event.probe);
}

void App::on_user_event(events::TrayAction& event, ControlFlow& flow) {
    switch (event.action) {
    case TrayAction::Open:
        m_main_window->show();
        return;
    case TrayAction::Quit:
        save_and_quit(flow);
        return;
    case TrayAction::CheckForUpdates:
        after_update(m_updater.on_tray_check_for_updates(), flow);
        return;
    case TrayAction::ToggleAutostart:
    case TrayAction::ToggleMinimizeToTray:
        // The tray pointer passed here can be null when there is no tray.
        handle_tray_toggle(event.action, m_settings, m_tray.get());
        return;
    }
}

void App::on_user_event(events::ShowWindow& event, ControlFlow&) {
    m_main_window->show();
    if (!event.link)
        return;
    // The link is loaded only when deep_link_url gives a URL for this origin; otherwise the window
    // is only shown.
    if (auto url = core::deep_link_url(*event.link, m_origin))
        m_main_window->load_url(*url);
}

void App::on_user_event(events::OpenExternal& event, ControlFlow&) {
    open_external(event.url);
}

void App::on_user_event(events::LoadUrl& event, ControlFlow&) {
    m_main_window->load_url(event.url);
}

// Main-page messages.

void App::on_page(page::Zoom& message, ControlFlow&) {
    // The new zoom is worked out from the current one, the reset flag and the step.
    m_settings.zoom = next_zoom(m_settings.zoom, message.reset, message.by);
    m_main_window->set_zoom(m_settings.zoom);
    save_settings(); // a failure leaves the zoom applied for this run
}

void App::on_page(page::Open& message, ControlFlow&) {
    open_external(message.url);
}
void App::on_page(page::Focus&, ControlFlow&) {
    m_main_window->bring_forward();
}
// Asks for nothing; recorded at debug level so a call's start and end can be followed in the log.
void App::on_page(page::Media& message, ControlFlow&) {
    TW_DEBUG(LOG_TARGET, "media in the page: {}", message.active ? "live" : "none");
}
void App::on_page(page::Notify& message, ControlFlow&) {
    m_notifications.show(std::move(message));
}
void App::on_page(page::ActivityReplay&, ControlFlow&) {
    m_activities.replay();
}
void App::on_page(page::ToolsReplay&, ControlFlow&) {
    m_games.replay_tools();
}
void App::on_page(page::WindowDrag&, ControlFlow&) {
    m_main_window->begin_move_drag();
}

void App::on_page(page::WindowResize& message, ControlFlow&) {
    // A resize message without an edge does nothing.
    if (message.edge)
        m_main_window->begin_resize_drag(*message.edge);
}

void App::on_page(page::WindowMinimize&, ControlFlow&) {
    m_main_window->minimize();
}
void App::on_page(page::WindowMaximize&, ControlFlow&) {
    m_main_window->toggle_maximized();
}
void App::on_page(page::WindowFullscreen&, ControlFlow&) {
    m_main_window->toggle_fullscreen();
}
void App::on_page(page::WindowClose&, ControlFlow& flow) {
    request_close(flow);
}
void App::on_page(page::TitlebarReady&, ControlFlow&) {
    m_main_window->push_titlebar_state();
}
void App::on_page(page::TitlebarStyle&, ControlFlow&) {} // asks for nothing
void App::on_page(page::CapturePick& message, ControlFlow&) {
    m_share.on_pick(message);
}
void App::on_page(page::CaptureCancel&, ControlFlow&) {
    m_share.on_cancel();
}
void App::on_page(page::CaptureFailed& message, ControlFlow&) {
    m_share.on_failed(message);
}
void App::on_page(page::UpdateInstall&, ControlFlow& flow) {
    after_update(m_updater.on_page_install(), flow);
}

// The offline page can retry, move, minimize, maximize or close, but has no fullscreen or
// settings.
void App::on_offline_page(OfflinePageMessage message, ControlFlow& flow) {
    switch (message) {
    case OfflinePageMessage::Retry:
        m_connectivity.start_probe();
        return;
    case OfflinePageMessage::WindowDrag:
        m_main_window->begin_move_drag();
        return;
    case OfflinePageMessage::WindowMinimize:
        m_main_window->minimize();
        return;
    case OfflinePageMessage::WindowMaximize:
        m_main_window->toggle_maximized();
        return;
    case OfflinePageMessage::WindowClose:
        // Unlike the app's own close, nothing is saved.
        flow.set_exit(0);
        return;
    }
}

void App::handle_event(Event&& event, ControlFlow& flow) {
    // Each event starts at wait, so a handler that wants to quit must set exit again during that
    // event.
    flow.set_wait();
    std::visit(
        [&](auto& item) {
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, window::NewEvents>) {
                if (item.cause == window::StartCause::Init)
                    on_loop_start();
            } else if constexpr (std::is_same_v<E, window::WindowEvent>) {
                on_window_event(item, flow);
            } else if constexpr (std::is_same_v<E, window::UserEventOf<UserEvent>>) {
                // The inner visit picks the on_user_event overload that matches the variant's
                // type.
                std::visit([&](auto& user_event) { on_user_event(user_event, flow); }, item.event);
            } else if constexpr (std::is_same_v<E, window::LoopDestroyed>) {
                on_loop_end();
            }
        },
        event);
}

int run_app(EventLoop& loop, std::unique_ptr<App> app) {
    // The reference keeps the default context alive through the loop and through the App's
    // destructor, which removes its GLib signal sources.
    GMainContext* context = g_main_context_ref(g_main_context_default());
    int code =
        loop.run([&app](Event&& event, ControlFlow& flow) { app->handle_event(std::move(event), flow); });
    // The App is dropped before the unref, so its g_source_remove calls run while the context is
    // still referenced.
    app.reset();
    g_main_context_unref(context);
    return code;
}

} // namespace tarnwick::shell
