#pragma once

#include "core/reports.h"

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

// The one way to die on purpose, and the crash hook that leaves a "crash" report behind.
namespace tarnwick::core {

struct PanicInfo {
    std::string_view message; // "panic" when the failure carries no text
    std::string_view file;    // "?" with line 0 when unknown
    unsigned line = 0;
};

// Runs on the failing thread before the process ends.
using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` and returns the one it replaces (at first the default, which prints
// "thread '<name>' panicked at <file>:<line>:" and the message on standard error).
PanicHook set_panic_hook(PanicHook hook);

// Runs the panic hook on this thread, then aborts the process. A panic inside the hook aborts
// at once.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// The thread's full name for a crash report: its spawn_thread name, "main", or "?".
std::string panic_thread_name();

// A backtrace of the calling thread, one frame a line.
std::string capture_backtrace();

// The hook's body: writes the "crash" report of `info` (message, location, thread, backtrace).
void panic_report(const Reporter& reporter, const PanicInfo& info);

// Puts the report-writing hook in front of the panic hook installed before, and a terminate
// handler (an uncaught exception, a joinable thread destroyed) in front of the previous one:
// both write the crash report, start the report sender and then run what they replaced. Call
// once at start-up.
void install_panic_hook(std::shared_ptr<Reporter> reporter);

} // namespace tarnwick::core
