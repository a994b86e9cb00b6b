#pragma once

#include "core/update/download.h"
#include "core/update/update_state.h"
#include "shell/app/user_event.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// The update checks of the threads "updates" and "updates-manual". Each reports its steps as
// UserEvent::Update through the proxy; nothing here touches a window.
namespace tarnwick::shell {

inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21'600};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};

struct CheckMode {
    bool manual = false;      // the user asked: "checking", "uptodate" and fetch failures are shown
    bool interactive = false; // the first automatic check of a start that was not hidden
};

// Runs one check on the calling thread. True when an update was found that is ready to install
// or available for download. A stop request ends a request in flight; a download so ended is no
// failure: it is logged at info level and sends no state.
bool run_update_check(std::string_view origin, const EventLoopProxy& proxy, CheckMode mode,
                      std::stop_token stop = {});

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The progress callback of a download announced by `started` (whose moment is the first event):
// sends Downloading with each new amount, at most once per PROGRESS_INTERVAL, and always the last
// one (done equal to total). An amount held back goes out at the first call after the interval,
// the same amount included (the download's calls while it waits), so the window is never more
// than about an interval behind the file; an amount already sent is not sent again.
core::update::DownloadProgress report_download_progress(core::update::Downloading started,
                                                        EventLoopProxy proxy, SteadyClock now = {});

// Runs `check` unless a check is running already (one atomic exchange); false when skipped.
bool run_exclusive(std::atomic<bool>& running, const std::function<void()>& check);

// The body of "updates": a check at once, then one every `interval` until a check finds an
// update. A check that finds one running skips its round. Returns at once on a stop request.
void update_check_loop(std::string origin, EventLoopProxy proxy, std::shared_ptr<std::atomic<bool>> running,
                       bool interactive, std::stop_token stop,
                       std::chrono::milliseconds interval = UPDATE_CHECK_INTERVAL);

// The body of "updates-manual": one manual check, or nothing while another check runs (its
// states reach the window).
void manual_update_check(EventLoopProxy proxy, std::string origin, std::shared_ptr<std::atomic<bool>> running,
                         std::stop_token stop);

} // namespace tarnwick::shell
