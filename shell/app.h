#pragma once

#include "core/reports.h"
#include "core/settings.h"
#include "shell/activity_store.h"
#include "shell/user_event.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::capture {
class CaptureService;
}

namespace tarnwick::shell {

// Owned by the subsystems that build them; the application state only holds them.
class PickerWindow;
class UpdaterWindow;
class Tray;

// The application state: built once by start-up, then owned by the event-loop handler.
// Main thread only.
struct App {
    EventLoopProxy proxy;
    std::unique_ptr<window::Window> main_window;
    window::WindowId window_id = 0;
    std::unique_ptr<webview::WebView> main_webview;
    std::shared_ptr<PickerWindow> picker;
    std::shared_ptr<UpdaterWindow> updater;
    std::optional<std::filesystem::path> downloaded_update;
    std::optional<std::string> update_url;
    nlohmann::json update_state = nlohmann::json::object();
    std::shared_ptr<std::atomic<bool>> update_running;
    bool updater_dismissed = false;
    std::string initial_url;
    core::Settings settings;
    std::vector<std::string> streamer_tools;
    std::string origin;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<webview::WebContext> web_context;
    std::shared_ptr<core::Reporter> reporter;
    std::string titlebar_mode;
    std::shared_ptr<capture::CaptureService> capture_service;
    std::uint16_t capture_port = 0;
    ActivityStore activities;
    std::uint64_t picker_requests = 0;
    bool start_hidden = false;
    bool offline = false;
};

enum class AutostartState { On, Off, Unavailable };

// Unavailable inside a Flatpak (FLATPAK_ID present, or /.flatpak-info exists), else whether
// the autostart entry is on.
AutostartState autostart_state();

// Runs the loop with handle_event until a branch quits, drops the application state and
// returns the loop's exit code (0 after a quit).
int run_app(EventLoop& loop, std::unique_ptr<App> app);

// The loop's one handler. Sets the control flow to exit with 0 to quit.
void handle_event(App& app, Event&& event, window::ControlFlow& flow);

} // namespace tarnwick::shell
