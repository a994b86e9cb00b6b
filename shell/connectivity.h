#pragma once

#include "shell/user_event.h"

#include <string>
#include <string_view>

// Whether the web app's server can be reached.
namespace tarnwick::shell {

// One GET of origin + "/api/ping": true for any answer below 400 (a redirect is an answer),
// false for a transport error or a status of 400 or more. The body is not read. Blocks for up to
// 10 s to connect and 30 s between the answer's bytes.
bool probe_reachability(std::string_view origin);

// The probe's thread body: probe_reachability, then UserEvent::Connectivity through `proxy`.
void connectivity_probe(const std::string& origin, const EventLoopProxy& proxy);

// Runs connectivity_probe on a detached, unnamed thread; panics when the thread can't start.
void spawn_connectivity_probe(std::string origin, EventLoopProxy proxy);

struct App;

// A probe's result: the first failure shows the offline page in the main web view, the first
// success after it loads the start URL again. Main thread only.
void on_connectivity(App& app, bool online);

} // namespace tarnwick::shell
