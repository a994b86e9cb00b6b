#pragma once

#include <span>
#include <string>
#include <string_view>

// The program's entry: brings its parts up in order, hands over to a running instance, or runs
// the event loop until the program quits. `args` are the arguments after the program path.
namespace tarnwick::shell {

// A deep link among the arguments that maps to an app URL, else the origin's "/app".
std::string start_url(std::string_view origin, std::span<const std::string> args);

// Returns the process's exit status: 0 after a hand-over or a quit.
int run_program(std::span<const std::string> args);

} // namespace tarnwick::shell
