/*
 * Turns each facade record into a timestamped line, which is redacted and appended to the log file
 * under one mutex, rotating past the size limit. Warnings and errors also become report files, one
 * per distinct message, written under a second mutex and then handed to the report sender.
 * Failures of the file or of the reports go straight to standard error, once per cause.
 */
#include "core/file_logger.h"

#include "core/env.h"
#include "core/redact.h"
#include "core/report_sender.h"
#include "core/text_file.h"
#include "core/utf8.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick::core {

namespace fs = std::filesystem;

// The limit is checked both when opening and before each line, so the file can pass it by at most
// one line.
static constexpr off_t ROTATE_ABOVE = 2097152;
// The most distinct messages reported per logger; later ones, and repeats of a message already
// reported, make no report.
static constexpr size_t MAX_REPORTED = 20;
// Causes of trouble told on standard error, per kind; a disk gives only a handful of reasons.
static constexpr size_t MAX_TROUBLES = 8;

ConsoleOnly console_only_from_env() {
    return env_is_one("TARNWICK_DEBUG") ? ConsoleOnly::Yes : ConsoleOnly::No;
}

static bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only the value is folded to lower case, and the table's names are already lower case, so
        // the match ignores ASCII case and no locale is used.
        char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i])
            return false;
    }
    return true;
}

std::optional<log::Level> parse_log_level(const char* value) {
    if (!value || !is_utf8(value))
        return std::nullopt;
    static constexpr std::pair<std::string_view, log::Level> names[] = {
        {"off", log::Level::Off},   {"error", log::Level::Error}, {"warn", log::Level::Warn},
        {"info", log::Level::Info}, {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
    };
    for (const auto& [name, level] : names) {
        if (equals_ignoring_ascii_case(value, name))
            return level;
    }
    return std::nullopt;
}

log::Level log_level_from_env(ConsoleOnly console_only) {
    if (auto level = parse_log_level(std::getenv(LOG_LEVEL_VARIABLE)))
        return *level;
    return console_only == ConsoleOnly::Yes ? log::Level::Debug : log::Level::Info;
}

std::optional<LogFile> open_log_file(const fs::path& path) {
    struct stat info {};
    // A failing stat, as for a missing file, skips rotation; a failing rename is ignored and the
    // large file is appended to.
    if (::stat(path.c_str(), &info) == 0 && info.st_size > ROTATE_ABOVE) {
        std::error_code ignored;
        fs::rename(path, path.parent_path() / "tarnwick.old.log", ignored);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::nullopt;
    return LogFile(fd);
}

FileLogger::FileLogger(const fs::path& cache_dir, std::shared_ptr<Reporter> reporter,
                       ConsoleOnly console_only, log::Level level)
    : m_level(level), m_console_only(console_only == ConsoleOnly::Yes),
      m_reporter(m_console_only ? nullptr : std::move(reporter)) {
    if (m_console_only)
        return;
    std::error_code ignored;
    fs::create_directories(cache_dir, ignored);
    m_path = cache_dir / "tarnwick.log";
    m_file = open_log_file(m_path);
    if (!m_file)
        file_failed("open", errno);
}

void FileLogger::say_once(Troubles& said, std::string_view what, std::string_view reason,
                          std::string_view line) {
    auto cause = fmt::format("{}: {}", what, reason);
    // A cause already told, or any new cause once eight are held, stays silent; the key leaves out
    // the path, so one reason is told once.
    if (said.contains(cause) || said.size() >= MAX_TROUBLES)
        return;
    said.emplace(std::move(cause));
    (void)write_all(STDERR_FILENO, fmt::format("tarnwick: {}\n", line));
}

void FileLogger::file_failed(std::string_view what, int error) {
    const char* reason = std::strerror(error);
    if (what == "write")
        m_write_failing = true;
    say_once(m_file_troubles, what, reason,
             fmt::format("couldn't {} the log file {}: {}", what, m_path.string(), reason));
}

// After a failed write was told, the first line that gets through says so, once per process.
void FileLogger::file_worked() {
    // Returns unless the previous write failed; the second exchange lets the recovery notice
    // appear once per logger, even when writes fail and recover again.
    if (!std::exchange(m_write_failing, false) || std::exchange(m_said_written_again, true))
        return;
    (void)write_all(STDERR_FILENO,
                    fmt::format("tarnwick: the log file {} is written again\n", m_path.string()));
}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
    // A record passes when its level's numeric value does not exceed the filter's; Off records and
    // targets under the window layer's prefix are always dropped.
    return level != log::Level::Off && static_cast<int>(level) <= static_cast<int>(m_level) &&
           !target.starts_with(log::WINDOW_LAYER_TARGET);
}

void FileLogger::write(const log::Record& record) {
    if (!enabled(record.level, record.target))
        return;
    write_line(fmt::format("{} {:<5} {}: {}", utc_timestamp(std::chrono::system_clock::now()),
                           log::level_name(record.level), record.target, record.message));
    if (record.level == log::Level::Error || record.level == log::Level::Warn)
        report(record);
}

void FileLogger::write_line(std::string line) {
    if (m_console_only) {
        line += '\n';
        std::lock_guard lock(m_file_mutex);
        (void)write_all(STDERR_FILENO, line);
        return;
    }
    // Redact before taking the lock: it is the costly part and needs no shared state.
    auto redacted = redact(line);
    redacted += '\n';
    std::lock_guard lock(m_file_mutex);
    if (!m_file)
        return;
    struct stat info {};
    // When the rename succeeds but the reopen fails, lines keep going through the old descriptor
    // into the renamed file.
    if (::fstat(m_file->get(), &info) == 0 && info.st_size > ROTATE_ABOVE) {
        if (auto fresh = open_log_file(m_path))
            m_file = std::move(fresh);
        else
            file_failed("open", errno); // the old file stays in use
    }
    if (write_all(m_file->get(), redacted))
        file_worked();
    else
        file_failed("write", errno);
}

void FileLogger::report(const log::Record& record) {
    if (!m_reporter)
        return;
    {
        std::lock_guard lock(m_report_mutex);
        // The message alone is the key, so the same text logged from different places is reported
        // once.
        if (m_reported.size() >= MAX_REPORTED || m_reported.contains(record.message))
            return;
        m_reported.emplace(record.message);
        bool has_file = !record.file.empty();
        auto details = fmt::format("Logged by {} ({}:{})", record.target, has_file ? record.file : "?",
                                   has_file ? record.line : 0);
        auto written = write_report(*m_reporter, record.level == log::Level::Error ? "error" : "warning",
                                    record.message, details);
        if (!written) {
            // The file's name changes with every report; the system's reason is the cause.
            const auto& message = written.error().message;
            auto colon = message.rfind(": ");
            say_once(m_report_troubles, "report",
                     colon == std::string::npos ? std::string_view(message)
                                                : std::string_view(message).substr(colon + 2),
                     fmt::format("couldn't write an error report: {}", message));
        }
    }
    // Reached after the lock is released for every record that was neither a repeat nor over the
    // cap, even when writing the report failed.
    start_report_sender(m_reporter);
}

void FileLogger::flush() {
    // Lines go straight to the file; taking the lock waits for a line being written.
    std::lock_guard lock(m_file_mutex);
}

void init_logging(const fs::path& cache_dir, std::shared_ptr<Reporter> reporter, ConsoleOnly console_only) {
    if (log::sink_installed())
        return;
    auto level = log_level_from_env(console_only);
    auto logger = std::make_shared<FileLogger>(cache_dir, std::move(reporter), console_only, level);
    log::set_sink_once(std::move(logger), level);
}

} // namespace tarnwick::core
