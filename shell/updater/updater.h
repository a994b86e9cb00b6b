#pragma once

#include "core/error.h"
#include "core/update/update_state.h"
#include "core/worker.h"
#include "shell/app/user_event.h"
#include "shell/page/page_channel.h"
#include "shell/updater/update_view.h"
#include "shell/updater/updater_window.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Self-update as the user sees it: the update threads, the stored state, the updater window, the
// banners in the main page and the tray's update item. Main thread only, but for the workers.
namespace tarnwick::shell {

// What the tray shows of the updates; the tray implements it.
class UpdateTray {
  public:
    virtual ~UpdateTray() = default;
    virtual void set_update_item(std::string_view text, bool enabled) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
};

// Installs the package and starts the new copy; on success `save_state` has run and the caller
// quits. The error's message is the text to show.
using UpdateInstaller = std::function<core::Result<>(const std::filesystem::path& package,
                                                     const std::function<void()>& save_state)>;

struct UpdaterParts {
    std::string origin;
    EventLoopProxy proxy;
    PageChannel& page;
    UpdaterWindowOpener open_window; // empty: no updater window in this build
    std::function<void(const std::string& url)> open_url;
    // Saves the window state and the settings before a restart.
    std::function<void()> save_state;
    UpdateInstaller install; // empty: install_update_and_restart
};

// Whether the program goes on after a request: Quit follows a successful install.
enum class AfterUpdate { Continue, Quit };

class Updater {
  public:
    explicit Updater(UpdaterParts parts);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // None until the tray exists; it is not owned.
    void set_tray(UpdateTray* tray) { m_tray = tray; }

    // Start-up: the thread "updates" (check at once, then every six hours until one finds an
    // update). `interactive` for a start that is not hidden. A thread that can't start is logged.
    void start_update_thread(bool interactive);

    // The user asks (tray, "retry"): opens the window and checks unless the stored state already
    // answers (a known download page, a ready package, a download under way).
    void start_manual_update_check();

    // UserEvent::Update.
    void on_update(core::update::UpdateState state);
    // UserEvent::UpdaterMessage: the updater page's posted text.
    AfterUpdate on_updater_message(std::string_view body);
    // The tray's update item: installs a ready package, else checks.
    AfterUpdate on_tray_check_for_updates();
    // The main page's "update:install" (the ready banner's button).
    AfterUpdate on_page_install();

    bool owns_window(window::WindowId id) const { return m_window && m_window->window_id() == id; }
    // The window system asks to close the updater window.
    void on_close_requested() { close_updater(); }

    const nlohmann::json& update_state() const { return m_update_state; }
    bool updater_open() const { return m_window != nullptr; }
    bool updater_dismissed() const { return m_dismissed; }
    bool check_running() const { return m_update_running->load(); }

  private:
    void open_updater();
    void close_updater();
    void store_state(nlohmann::json state);
    void push_update_state();
    void set_tray_item(const core::update::UpdateState& state);
    core::Result<> install();

    std::string m_origin;
    EventLoopProxy m_proxy;
    PageChannel& m_page;
    UpdaterWindowOpener m_open_window;
    std::function<void(const std::string&)> m_open_url;
    std::function<void()> m_save_state;
    UpdateInstaller m_install;
    UpdateTray* m_tray = nullptr;

    std::unique_ptr<UpdaterWindowControl> m_window;
    std::optional<std::filesystem::path> m_downloaded_update;
    std::optional<std::string> m_update_url;
    nlohmann::json m_update_state = nlohmann::json::object();
    std::shared_ptr<std::atomic<bool>> m_update_running = std::make_shared<std::atomic<bool>>(false);
    bool m_dismissed = false;

    // Last, so they stop first: a stop request ends a request in flight and cuts the six-hour
    // sleep short, so quitting never waits for a check.
    core::Worker m_updates;
    core::Worker m_manual;
};

} // namespace tarnwick::shell
