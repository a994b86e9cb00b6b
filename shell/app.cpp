#include "shell/app.h"

#include "core/autostart.h"
#include "core/build_config.h"
#include "core/log.h"
#include "core/routes.h"
#include "shell/bridge.h"
#include "shell/connectivity.h"
#include "shell/main_window.h"
#include "shell/notifications.h"
#include "shell/page_messages.h"
#include "shell/web_policies.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

AutostartState autostart_state() {
    std::error_code error;
    if (std::getenv("FLATPAK_ID") || std::filesystem::exists("/.flatpak-info", error))
        return AutostartState::Unavailable;
    return core::autostart_enabled() ? AutostartState::On : AutostartState::Off;
}

// The tray is built here, at the loop's first event. An error is a tray that could not be
// built; a null tray is a build of the program that has none, which is how it was made and not
// a failure: it makes no error report on every start.
static core::Result<std::shared_ptr<Tray>> build_tray_at_start(const App&, AutostartState) {
    return nullptr;
}

static void on_loop_start(App& app) {
    TW_INFO(LOG_TARGET, "window open, loading {}", app.initial_url);
    AutostartState autostart = autostart_state();
    auto tray = build_tray_at_start(app, autostart);
    if (tray && *tray) {
        app.tray = std::move(*tray);
        return;
    }
    if (tray)
        TW_INFO(LOG_TARGET, "no tray icon: this build has no tray");
    else
        TW_WARN(LOG_TARGET, "no tray icon: {}", tray.error().message);
    if (app.start_hidden)
        show_main_window(*app.main_window);
}

static void on_loop_end(App& app) {
    app.tray.reset();
    core::remove_running_marker(*app.reporter);
}

static bool minimize_hides(const App& app) {
    return app.settings.minimize_to_tray && app.tray;
}

static void on_window_event(App& app, const window::WindowEvent& event, window::ControlFlow& flow) {
    // The picker's and the updater's close requests are handled here by their owners, before
    // the main-window filter below.
    if (event.window != app.window_id)
        return;
    auto& window = *app.main_window;
    switch (event.kind) {
    case window::WindowEventKind::CloseRequested:
        if (handle_close_request(window, app.settings, minimize_hides(app)))
            flow.set_exit(0);
        return;
    case window::WindowEventKind::Resized:
    case window::WindowEventKind::Moved:
    case window::WindowEventKind::Focused:
    case window::WindowEventKind::Unfocused:
        send_to_page(*app.main_webview, "titlebar", titlebar_state(window));
        // An open picker follows the main window from here (picker).
        if (minimize_hides(app) && window.is_minimized() && window.is_visible())
            window.set_visible(false);
        return;
    }
}

// User events, one handler per variant. A variant whose owner isn't in this build is ignored.
using window::ControlFlow;

// Main-page messages (page bridge).
static void on_user_event(App& app, events::PageMessage& event, ControlFlow& flow) {
    handle_page_message(app, event.body, event.origin, flow);
}
// Running games (activity store).
static void on_user_event(App& app, events::GamesDetected& event, ControlFlow&) {
    for (const auto& payload : game_activity_events(app.activities, event.games))
        send_to_page(*app.main_webview, "activity", payload);
}
// Rich-presence updates (activity store).
static void on_user_event(App& app, events::RpcActivity& event, ControlFlow&) {
    send_to_page(*app.main_webview, "activity", activity_event(app.activities, std::move(event.activity)));
}
// Notification clicks (notifications).
static void on_user_event(App& app, events::NotificationClicked& event, ControlFlow&) {
    on_notification_clicked(app, event.id);
}
// The picker page's messages and its sources (pick flow).
static void on_user_event(App&, events::PickerMessage&, ControlFlow&) {}
static void on_user_event(App&, events::PickerSources&, ControlFlow&) {}
// Streaming programs (streaming-tool detection).
static void on_user_event(App&, events::StreamerTools&, ControlFlow&) {}
// Reachability and the offline page (connectivity).
static void on_user_event(App& app, events::Connectivity& event, ControlFlow&) {
    on_connectivity(app, event.online);
}
// Update states and the updater page's messages (updater).
static void on_user_event(App&, events::Update&, ControlFlow&) {}
static void on_user_event(App&, events::UpdaterMessage&, ControlFlow&) {}
// Tray menu actions (tray).
static void on_user_event(App&, events::TrayAction&, ControlFlow&) {}

static void on_user_event(App& app, events::PageTitle& event, ControlFlow&) {
    app.main_window->set_title(window_title_for(event.title));
}

static void on_user_event(App&, events::OpenExternal& event, ControlFlow&) {
    open_external(event.url);
}

static void on_user_event(App& app, events::LoadUrl& event, ControlFlow&) {
    (void)app.main_webview->load_url(event.url);
}

static void on_user_event(App& app, events::ShowWindow& event, ControlFlow&) {
    show_main_window(*app.main_window);
    if (!event.link)
        return;
    if (auto url = core::deep_link_url(*event.link, app.origin))
        (void)app.main_webview->load_url(*url);
}

void handle_event(App& app, Event&& event, window::ControlFlow& flow) {
    flow.set_wait();
    std::visit(
        [&](auto& item) {
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, window::NewEvents>) {
                if (item.cause == window::StartCause::Init)
                    on_loop_start(app);
            } else if constexpr (std::is_same_v<E, window::WindowEvent>) {
                on_window_event(app, item, flow);
            } else if constexpr (std::is_same_v<E, window::UserEventOf<UserEvent>>) {
                std::visit([&](auto& user_event) { on_user_event(app, user_event, flow); }, item.event);
            } else if constexpr (std::is_same_v<E, window::LoopDestroyed>) {
                on_loop_end(app);
            }
        },
        event);
}

int run_app(EventLoop& loop, std::unique_ptr<App> app) {
    GMainContext* context = g_main_context_ref(g_main_context_default());
    int code = loop.run(
        [&app](Event&& event, window::ControlFlow& flow) { handle_event(*app, std::move(event), flow); });
    app.reset();
    g_main_context_unref(context);
    return code;
}

} // namespace tarnwick::shell
