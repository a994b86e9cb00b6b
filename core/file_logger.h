#pragma once

#include "core/log.h"
#include "core/reports.h"
#include "core/unique_fd.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The program's one logger: every record of the logging facade becomes one line in
// <cache>/tarnwick.log (rotated into tarnwick.old.log past 2 MiB, redacted) or, in console-only
// mode, on standard error (unredacted); error and warning records also become reports.
namespace tarnwick::core {

// The environment variable that sets the level filter: "off", "error", "warn", "info", "debug" or
// "trace", in any letter case.
inline constexpr const char* LOG_LEVEL_VARIABLE = "TARNWICK_LOG";

enum class ConsoleOnly : bool { No, Yes };

// True when TARNWICK_DEBUG is exactly "1": log to standard error only, make no reports.
ConsoleOnly console_only_from_env();

// The level named by `value`, or nothing when it is absent or names no level (a list of entries
// or a module prefix counts as absent).
std::optional<log::Level> parse_log_level(const char* value);

// The level filter: TARNWICK_LOG when it names a level, else info (debug in console-only mode).
log::Level log_level_from_env(ConsoleOnly console_only);

// An open log file, closed on destruction.
using LogFile = UniqueFd;

// Rotates the file into "tarnwick.old.log" beside it when it holds more than 2097152 bytes, then
// opens it for appending (created when missing). Nothing when the open fails, with errno saying why.
std::optional<LogFile> open_log_file(const std::filesystem::path& path);

class FileLogger final : public log::Sink {
  public:
    // Console-only: no file or directory is made and `reporter` is not kept. Otherwise creates
    // `cache_dir` and opens tarnwick.log in it; without a file, lines are lost but reports are
    // still made.
    FileLogger(const std::filesystem::path& cache_dir, std::shared_ptr<Reporter> reporter,
               ConsoleOnly console_only, log::Level level);

    // Whether a record of this level and target would be kept.
    bool enabled(log::Level level, std::string_view target) const;

    log::Level level() const { return m_level; }

    // log::Sink. Any thread; the file lock and the report lock are never held together.
    void write(const log::Record& record) override;
    void flush() override;

  private:
    void write_line(std::string line);
    void report(const log::Record& record);

    // What keeps lines or reports from being kept goes to standard error, straight and never
    // through the facade: one line per cause (what failed and the system's reason), a few causes
    // at most. Each set has its own lock's guard: file troubles the file lock, report troubles the
    // report lock.
    using Troubles = std::set<std::string, std::less<>>;
    static void say_once(Troubles& said, std::string_view what, std::string_view reason,
                         std::string_view line);
    void file_failed(std::string_view what, int error);
    void file_worked();

    const log::Level m_level;
    const bool m_console_only;
    const std::shared_ptr<Reporter> m_reporter;

    std::mutex m_file_mutex;
    std::filesystem::path m_path;
    std::optional<LogFile> m_file;
    Troubles m_file_troubles;
    bool m_write_failing = false; // the last line could not be written
    bool m_said_written_again = false;

    std::mutex m_report_mutex;
    std::set<std::string, std::less<>> m_reported;
    Troubles m_report_troubles;
};

// Builds the logger with the level filter from the environment and installs it as the facade's
// sink, once per process: a second call changes nothing. Never fails.
void init_logging(const std::filesystem::path& cache_dir, std::shared_ptr<Reporter> reporter,
                  ConsoleOnly console_only);

} // namespace tarnwick::core
