#include "shell/connectivity.h"

#include <chrono>

#include "core/http.h"
#include "core/panic.h"
#include "core/thread.h"

namespace tarnwick::shell {

bool probe_reachability(std::string_view origin) {
    using namespace std::chrono_literals;
    core::HttpAgent agent({.connect_timeout = 10s, .read_timeout = 30s});
    return agent.get(std::string(origin) + "/api/ping").has_value();
}

void spawn_reachability_probe(std::string origin, std::function<void(bool online)> report) {
    auto thread = core::spawn_thread("", [origin = std::move(origin), report = std::move(report)] {
        report(probe_reachability(origin));
    });
    if (!thread)
        core::panic("failed to spawn thread");
    thread->detach();
}

} // namespace tarnwick::shell
