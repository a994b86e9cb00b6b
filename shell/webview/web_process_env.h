#pragma once

#include <string>

// The environment the web engine's helper processes inherit from this process.
namespace tarnwick::shell::webview {

// The value for GLIBC_TUNABLES that the web processes start with: `current` (null when unset) with
// the allocator's large-block thresholds pinned, unless `current` already sets either of them.
// A screen share hands the web process several fresh 3.6 MB pictures a second; under glibc's
// adaptive thresholds its main heap can fall into trimming them back to the system and faulting
// them in again on every frame, which took the web main thread from a quarter of a core to three
// quarters and tripled the share's latency. The values are the ceilings glibc's own adaptation
// reaches (32 MiB, twice that for the trim), fixed from the start.
std::string web_process_tunables(const char* current);

// Sets GLIBC_TUNABLES to web_process_tunables(its value). Call first thing in main, before any
// thread starts and before the web engine launches a process; programs this one starts inherit it.
void prepare_web_process_environment();

} // namespace tarnwick::shell::webview
