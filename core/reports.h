#pragma once

#include "core/error.h"
#include "core/worker.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Error and crash reports: small JSON files in <cache>/error-reports that wait there until the
// report sender posts them. Nothing here logs: the logger itself writes reports.
namespace tarnwick::core {

// The error-report settings shared by the logger, the panic hook, the start-up check, the sender
// and the shell. Held by std::shared_ptr. It owns the sender thread: the last reference stops and
// joins it.
struct Reporter {
    std::filesystem::path reports_dir; // <cache>/error-reports
    std::string endpoint;              // origin without trailing "/" + "/api/v9/app-errors"
    std::string program_version;
    std::atomic<bool> sender_running{false}; // true while a sender thread runs
    std::mutex sender_mutex;
    Worker sender; // guarded by sender_mutex; last, so it stops before the rest goes
};

// Pure: touches no file.
std::shared_ptr<Reporter> new_reporter(const std::filesystem::path& cache_dir, std::string_view origin,
                                       std::string_view program_version);

// The report object; message and details are redacted and then cut to 2000 and 61440 characters.
// Bytes that are not UTF-8 become U+FFFD.
nlohmann::json report_json(std::string_view level, std::string_view message, std::string_view details,
                           std::string_view program_version);

// Writes one report file ("crash", "error" or "warning"), first pruning the oldest pending ones so
// that at most 50 remain. Safe on any thread; file names of one process never collide.
Result<std::filesystem::path> write_report(const Reporter& reporter, std::string_view level,
                                           std::string_view message, std::string_view details);

// The directory listing's filter: the entry's path when its name has the extension "json".
std::optional<std::filesystem::path> next_report_file(const std::filesystem::directory_entry& entry);

// Pending report files, oldest first (names sort by time); empty when the directory can't be read.
std::vector<std::filesystem::path> list_reports(const Reporter& reporter);

// The "running" marker and the optional "last-crash.txt" beside the reports.
std::filesystem::path running_marker_path(const Reporter& reporter);
std::filesystem::path last_crash_path(const Reporter& reporter);

// At start-up, on the main thread, before other threads exist: writes the "Tarnwick closed
// unexpectedly" report when the "running" marker left by the previous run names no live other
// process, with the last 60 lines of `log_file`; then deletes "last-crash.txt" and rewrites
// "running" for this process. First it removes the ".json.tmp" files older than a minute that
// interrupted writes left behind. Best effort throughout.
void check_previous_run(const Reporter& reporter, const std::filesystem::path& log_file);

// Removes the "running" marker: the event loop's clean end.
void remove_running_marker(const Reporter& reporter);

} // namespace tarnwick::core
