/*
 * Checks whether the web app's server answers, and keeps the main window's offline state in step
 * with the answers. start_probe runs probe_reachability on numbered worker threads, at most
 * MAX_PROBES at once, and each worker posts its result and number through the event loop proxy.
 * on_probe_result runs on the main thread: it drops failures older than the newest success and
 * reloads the window only when the state flips.
 */
#include "shell/connectivity/connectivity.h"

#include "core/http.h"
#include "core/log.h"
#include "shell/page/offline_page.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::shell {

bool probe_reachability(std::string_view origin, std::stop_token stop) {
    using namespace std::chrono_literals;
    core::HttpAgent agent({.connect_timeout = 10s, .read_timeout = 30s, .stop = std::move(stop)});
    // The status line is the whole answer: the transfer stops there, so a body that never ends
    // (or a huge one) can't keep the probe reading. Only answers below 400 reach the handler.
    bool answered = false;
    agent.get_stream(
        std::string(origin) + "/api/ping", {}, std::nullopt,
        [&](long, const core::HttpHeaders&) {
            answered = true;
            return false;
        },
        [](std::string_view) { return false; });
    return answered;
}

Connectivity::Connectivity(std::string origin, std::string start_url, OfflineButtons buttons,
                           MainWindowControl& main_window, EventLoopProxy proxy)
    : m_origin(std::move(origin)), m_start_url(std::move(start_url)), m_buttons(buttons),
      m_main_window(main_window), m_proxy(std::move(proxy)) {}

void Connectivity::start_probe() {
    // Finished workers are removed first, so only probes that are still running count against the
    // cap.
    std::erase_if(m_probes, [](const core::Worker& probe) { return !probe.running(); });
    if (m_probes.size() >= MAX_PROBES) {
        TW_DEBUG("tarnwick_native", "reachability probe: {} still under way", m_probes.size());
        return;
    }
    auto probe = core::Worker::start("reachability", [origin = m_origin, proxy = m_proxy,
                                                      number = m_probes_started + 1](std::stop_token stop) {
        bool online = probe_reachability(origin, stop);
        if (!stop.stop_requested())
            proxy.send(events::Connectivity{online, number});
    });
    if (!probe) {
        TW_WARN("tarnwick_native", "reachability probe: {}", probe.error().message);
        return;
    }
    m_probes.push_back(std::move(*probe));
    ++m_probes_started;
}

void Connectivity::on_probe_result(bool online, std::uint64_t probe) {
    // Results arrive in the order the probes end. If success 5 arrives and then success 3, the
    // value stays 5; a later failure of probe 4 is then dropped below, while a failure of probe 6
    // goes through.
    if (online)
        m_last_success = std::max(m_last_success, probe);
    else if (probe < m_last_success)
        return;
    if (online == !m_offline)
        return;
    m_offline = !online;
    if (online) {
        m_main_window.load_url(m_start_url);
        return;
    }
    auto buttons = m_buttons == OfflineButtons::Window ? offline_window_buttons_html() : std::string_view();
    m_main_window.load_html(offline_page_html(buttons));
}

} // namespace tarnwick::shell
