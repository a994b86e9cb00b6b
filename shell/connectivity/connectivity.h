#pragma once

#include "core/worker.h"
#include "shell/app/user_event.h"
#include "shell/main_window/main_window_control.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Whether the web app's server can be reached, and the offline page shown while it can't.
namespace tarnwick::shell {

// One GET of origin + "/api/ping": true for any answer below 400 (a redirect is an answer),
// false for a transport error or a status of 400 or more. The body is not read. Blocks for up to
// 10 s to connect and 30 s between the answer's bytes, or until `stop` is requested.
bool probe_reachability(std::string_view origin, std::stop_token stop = {});

enum class OfflineButtons { None, Window };

// Owns the probe's worker and the offline state. Main thread only.
class Connectivity {
  public:
    Connectivity(std::string origin, std::string start_url, OfflineButtons buttons,
                 MainWindowControl& main_window, EventLoopProxy proxy);

    // Starts a probe whose answer comes back as UserEvent::Connectivity, even while others are
    // under way: each answers once, in the order they end. A probe that can't start is logged.
    void start_probe();

    // A hung server holds each probe for up to 40 s; this many may wait on it at once.
    static constexpr std::size_t MAX_PROBES = 8;

    // A probe's answer: the first failure shows the offline page, the first success after it
    // loads the start URL again. A failure of a probe that started before the last success is
    // stale (a hung server timing out late) and changes nothing.
    void on_probe_result(bool online, std::uint64_t probe);

    bool offline() const { return m_offline; }

  private:
    std::string m_origin;
    std::string m_start_url;
    OfflineButtons m_buttons;
    MainWindowControl& m_main_window;
    EventLoopProxy m_proxy;
    std::vector<core::Worker> m_probes;
    bool m_offline = false;
    std::uint64_t m_probes_started = 0;
    std::uint64_t m_last_success = 0;
};

} // namespace tarnwick::shell
