#pragma once

#include "core/worker.h"
#include "shell/app/user_event.h"
#include "shell/main_window/main_window_control.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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

    // Starts a probe whose answer comes back as UserEvent::Connectivity. While one is under way
    // another is not started: its answer is still to come. A probe that can't start is logged.
    void start_probe();

    // A probe's answer: the first failure shows the offline page, the first success after it
    // loads the start URL again.
    void on_probe_result(bool online);

    bool offline() const { return m_offline; }

  private:
    std::string m_origin;
    std::string m_start_url;
    OfflineButtons m_buttons;
    MainWindowControl& m_main_window;
    EventLoopProxy m_proxy;
    core::Worker m_probe;
    bool m_offline = false;
};

} // namespace tarnwick::shell
