/*
 * Runs self-update on the main thread. Worker threads post UpdateState events; on_update stores
 * each one as the page's JSON object and remembers the package path or the download address it
 * carries. The handlers for the updater page, the tray and the main page then act on that stored
 * state, and a successful install returns Quit to the caller. The updater window opens on demand.
 * m_dismissed records that the user closed it, so later interactive download states leave it shut.
 * Both workers share the running flag m_update_running.
 */
#include "shell/updater/updater.h"

#include "core/log.h"
#include "core/update/install.h"
#include "shell/updater/update_check.h"

#include <fmt/format.h>
#include <type_traits>

namespace tarnwick::shell {

namespace update = core::update;
using nlohmann::json;

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

// Empty install and save_state callbacks get defaults, so install() can call both without
// checking. An empty open_window is kept as it is; open_updater logs it instead.
Updater::Updater(UpdaterParts parts)
    : m_origin(std::move(parts.origin)), m_proxy(std::move(parts.proxy)), m_page(parts.page),
      m_open_window(std::move(parts.open_window)), m_open_url(std::move(parts.open_url)),
      m_save_state(std::move(parts.save_state)), m_install(std::move(parts.install)) {
    if (!m_install)
        m_install = update::install_update_and_restart;
    if (!m_save_state)
        m_save_state = [] {};
}

Updater::~Updater() = default;

void Updater::start_update_thread(bool interactive) {
    // The thread gets copies of the origin and the flag and a clone of the proxy, so it uses
    // nothing of this object.
    auto worker =
        core::Worker::start("updates", [origin = m_origin, proxy = m_proxy.clone(),
                                        running = m_update_running, interactive](std::stop_token stop) {
            update_check_loop(origin, proxy, running, interactive, std::move(stop));
        });
    // A failed start only logs. No automatic check runs, but the user can still ask for one.
    if (!worker) {
        TW_WARN(LOG_TARGET, "the update thread didn't start: {}", worker.error().message);
        return;
    }
    m_updates = std::move(*worker);
}

void Updater::start_manual_update_check() {
    // Asking again undoes an earlier close, so interactive download states may reopen the window.
    m_dismissed = false;
    open_updater();
    // Before any state has arrived, the stored object is empty and this yields "", so a check
    // starts.
    std::string state = m_update_state.value("state", "");
    // Example: a stored "notify" with a known download address only reshows the window; no new
    // check starts.
    bool answered = (state == "notify" && m_update_url) || (state == "ready" && m_downloaded_update) ||
                    (state == "downloading" && m_update_running->load());
    if (!answered) {
        store_state(update_state_object(update::Checking{}, false));
        // A manual thread still at work holds the running flag: a new one would find it and stop.
        if (!m_manual.running()) {
            auto worker =
                core::Worker::start("updates-manual", [origin = m_origin, proxy = m_proxy.clone(),
                                                       running = m_update_running](std::stop_token stop) {
                    manual_update_check(proxy, origin, running, std::move(stop));
                });
            if (worker)
                m_manual = std::move(*worker);
            else
                TW_WARN(LOG_TARGET, "the manual update check didn't start: {}", worker.error().message);
        }
    }
    // Pushed in every case, so the window shows either Checking or the state that already answers.
    push_update_state();
}

// The path or address is remembered and the state stored before any window, banner or tray work,
// so each push below sends the new state.
void Updater::on_update(update::UpdateState state) {
    std::visit(
        [&](auto& item) {
            using S = std::decay_t<decltype(item)>;
            bool countdown = false;
            if constexpr (std::is_same_v<S, update::Ready>) {
                m_downloaded_update = item.path;
                // The countdown is only offered when an interactive check produced Ready while the
                // updater window is open.
                countdown = item.interactive && m_window;
            }
            if constexpr (std::is_same_v<S, update::Available>)
                m_update_url = item.url;
            store_state(update_state_object(state, countdown));

            if constexpr (std::is_same_v<S, update::Downloading>) {
                // Only an interactive check opens the window for a download, and only if the user
                // hasn't closed it since the last manual request.
                if (item.interactive && !m_dismissed)
                    open_updater();
            } else if constexpr (std::is_same_v<S, update::Ready>) {
                if (m_tray)
                    m_tray->set_tooltip(fmt::format("Tarnwick: {} is ready to install", item.version));
                // Without the updater window, the main page gets a banner whose button posts
                // "update:install".
                if (!m_window)
                    m_page.show_page_banner(fmt::format("Tarnwick {} is ready.", item.version),
                                            "Restart to update", json{{"type", "update:install"}});
            } else if constexpr (std::is_same_v<S, update::Available>) {
                if (!m_window)
                    m_page.show_page_banner(fmt::format("Tarnwick {} is out.", item.version), "Download",
                                            json{{"type", "open"}, {"url", item.url}});
            }
        },
        state);
    set_tray_item(state);
    push_update_state();
}

void Updater::set_tray_item(const update::UpdateState& state) {
    if (!m_tray)
        return;
    UpdateItem item = update_item(state);
    m_tray->set_update_item(item.text, item.enabled);
}

AfterUpdate Updater::on_updater_message(std::string_view body) {
    // Parsing doesn't throw: bad JSON, a missing or non-string type, and unknown types all fall
    // through to Continue.
    json message = json::parse(body, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
        return AfterUpdate::Continue;
    const std::string type = message["type"];
    if (type == "ready") {
        push_update_state();
    } else if (type == "drag") {
        if (m_window)
            m_window->begin_move_drag();
    } else if (type == "close" || type == "later") {
        close_updater();
    } else if (type == "retry") {
        start_manual_update_check();
    } else if (type == "install") {
        // "install" is ignored until a package has been downloaded.
        if (!m_downloaded_update)
            return AfterUpdate::Continue;
        if (auto installed = install(); !installed) {
            // The failure replaces the stored state in the window, while m_downloaded_update stays
            // set, so "install" can be tried again.
            store_state(update_state_object(update::Failed{installed.error().message}, false));
            push_update_state();
            return AfterUpdate::Continue;
        }
        return AfterUpdate::Quit;
    } else if (type == "download") {
        if (m_update_url && m_open_url)
            m_open_url(*m_update_url);
        // The window closes even when no address or opener exists.
        close_updater();
    }
    return AfterUpdate::Continue;
}

AfterUpdate Updater::on_tray_check_for_updates() {
    // With no package, the tray item acts as "check for updates".
    if (!m_downloaded_update) {
        start_manual_update_check();
        return AfterUpdate::Continue;
    }
    auto installed = install();
    if (installed)
        return AfterUpdate::Quit;
    // The item keeps "Restart to update": the package is still there to try again.
    store_state(update_state_object(update::Failed{installed.error().message}, false));
    // The error has no place in the tray, so the window is reopened even after the user closed it.
    m_dismissed = false;
    open_updater();
    push_update_state();
    return AfterUpdate::Continue;
}

AfterUpdate Updater::on_page_install() {
    if (!m_downloaded_update)
        return AfterUpdate::Continue;
    auto installed = install();
    if (installed)
        return AfterUpdate::Quit;
    // From the main page, a failure shows as a banner there, not in the updater window.
    m_page.show_page_banner(fmt::format("The update didn't install: {}", installed.error().message), "OK",
                            json{{"type", "noop"}});
    return AfterUpdate::Continue;
}

// A failure changes nothing: the package stays ready for another try.
core::Result<> Updater::install() {
    // Precondition: m_downloaded_update is set; every caller checks this first.
    return m_install(*m_downloaded_update, m_save_state);
}

void Updater::open_updater() {
    if (m_window)
        return; // neither raised nor focused
    // An empty opener means the build has no updater window.
    if (!m_open_window) {
        TW_WARN(LOG_TARGET, "the updater window didn't open: {}", "no window in this build");
        return;
    }
    auto made = m_open_window();
    if (!made) {
        TW_WARN(LOG_TARGET, "the updater window didn't open: {}", made.error().message);
        return;
    }
    m_window = std::move(*made);
}

void Updater::close_updater() {
    // Resetting destroys the window and its web view. The flag stops download states from
    // reopening it.
    m_window.reset();
    m_dismissed = true;
}

// Logged, since the updater page shows only the latest state.
void Updater::store_state(nlohmann::json state) {
    m_update_state = std::move(state);
    TW_DEBUG(LOG_TARGET, "update state: {}",
             m_update_state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Updater::push_update_state() {
    // Without a window nothing is sent; the stored state goes out on the next push after the
    // window opens, such as the page's "ready".
    if (m_window)
        m_window->run_script(updater_state_script(m_update_state));
}

} // namespace tarnwick::shell
