#include "shell/connectivity.h"

#include "core/http.h"
#include "core/panic.h"
#include "core/thread.h"
#include "shell/app.h"
#include "shell/offline_page.h"

#include <chrono>

namespace tarnwick::shell {

bool probe_reachability(std::string_view origin) {
    using namespace std::chrono_literals;
    core::HttpAgent agent({.connect_timeout = 10s, .read_timeout = 30s});
    // The status line is the whole answer: the transfer stops there, so a body that never ends
    // (or a huge one) can't keep the probe reading. Only answers below 400 reach the handler.
    bool answered = false;
    (void)agent.get_stream(
        std::string(origin) + "/api/ping", {}, std::nullopt,
        [&](long, const core::HttpHeaders&) {
            answered = true;
            return false;
        },
        [](std::string_view) { return false; });
    return answered;
}

void connectivity_probe(const std::string& origin, const EventLoopProxy& proxy) {
    (void)proxy.send(events::Connectivity{probe_reachability(origin)});
}

void spawn_connectivity_probe(std::string origin, EventLoopProxy proxy) {
    auto thread = core::spawn_thread(
        "", [origin = std::move(origin), proxy = std::move(proxy)] { connectivity_probe(origin, proxy); });
    if (!thread)
        core::panic("failed to spawn thread");
    thread->detach();
}

void on_connectivity(App& app, bool online) {
    if (online == !app.offline)
        return;
    app.offline = !online;
    if (online) {
        (void)app.main_webview->load_url(app.initial_url);
        return;
    }
    auto buttons = app.titlebar_mode == "overlay" ? offline_window_buttons_html() : std::string_view();
    app.main_webview->load_html(offline_page_html(buttons), "");
}

} // namespace tarnwick::shell
