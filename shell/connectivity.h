#pragma once

#include <functional>
#include <string>
#include <string_view>

// Whether the web app's server can be reached.
namespace tarnwick::shell {

// One GET of origin + "/api/ping": true for any answer below 400 (a redirect is an answer),
// false for a transport error or a status of 400 or more. Blocks for up to 10 s to connect and
// 30 s between the answer's bytes.
bool probe_reachability(std::string_view origin);

// Runs probe_reachability on a detached, unnamed thread and hands the result to `report` there;
// panics when the thread can't start.
void spawn_reachability_probe(std::string origin, std::function<void(bool online)> report);

} // namespace tarnwick::shell
