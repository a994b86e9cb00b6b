/*
 * Keeps error and crash reports as JSON files in the reports directory and detects an unclean end
 * of the previous run. write_report builds the redacted report, prunes the oldest files to make
 * room, and writes under a temporary name before renaming; list_reports keeps only names with the
 * "json" extension, so it never sees a half-written file. File names start with the zero-padded
 * time in milliseconds, which makes name order the age order that list_reports sorts by.
 * check_previous_run reads the "running" marker left by the last run, writes a crash report when
 * that process is gone, and writes a fresh marker that remove_running_marker deletes at a clean
 * end.
 */
#include "core/reports.h"

#include "core/redact.h"
#include "core/text_file.h"
#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace tarnwick::core {

namespace fs = std::filesystem;

// The cap counts the new file too: pruning leaves 49 before it is written.
static constexpr size_t MAX_PENDING = 50;
// Both limits count characters, not bytes, as cut_chars does.
static constexpr size_t MESSAGE_LIMIT = 2000;
static constexpr size_t DETAILS_LIMIT = 61440;
static constexpr size_t LOG_TAIL_LINES = 60;

#if defined(__x86_64__)
static constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
static constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__)
static constexpr std::string_view ARCH = "x86";
#else
static constexpr std::string_view ARCH = "unknown";
#endif

// Part of every file name, so two reports written in the same millisecond by one process still get
// distinct names.
static std::atomic<uint64_t> s_report_counter{0};

// write_report writes "<name>.json" as "<name>.json.tmp" first, then renames it.
static constexpr std::string_view PARTIAL_SUFFIX = ".json.tmp";
// Writing one takes milliseconds: a partial file older than this lost its writer.
static constexpr std::chrono::minutes PARTIAL_STALE_AFTER{1};

std::shared_ptr<Reporter> new_reporter(const fs::path& cache_dir, std::string_view origin,
                                       std::string_view program_version) {
    auto reporter = std::make_shared<Reporter>();
    reporter->reports_dir = cache_dir / "error-reports";
    // Every trailing slash goes, so the endpoint never holds "//" before "api".
    while (origin.ends_with('/'))
        origin.remove_suffix(1);
    reporter->endpoint = fmt::format("{}/api/v9/app-errors", origin);
    reporter->program_version = std::string(program_version);
    return reporter;
}

// The first `limit` characters of well-formed UTF-8 text; a character is never split.
static std::string cut_chars(std::string text, size_t limit) {
    // Counts only lead bytes, skipping 10xxxxxx continuation bytes, and cuts just before the lead
    // byte of character number limit+1: with limit 2, "aéb" becomes "aé".
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == limit) {
            text.resize(i);
            break;
        }
    }
    return text;
}

static std::string clean(std::string_view text, size_t limit) {
    // Redacts first, then makes the text well-formed so cut_chars counts correctly; the cut
    // applies to the redacted text.
    return cut_chars(utf8_lossy(redact(text)), limit);
}

nlohmann::json report_json(std::string_view level, std::string_view message, std::string_view details,
                           std::string_view program_version) {
    return nlohmann::json{
        {"app_version", fmt::format("Tarnwick Desktop {} (native)", program_version)},
        {"details", clean(details, DETAILS_LIMIT)},
        {"device", fmt::format("linux {}", ARCH)},
        {"level", level},
        {"message", clean(message, MESSAGE_LIMIT)},
        {"occurred_at", utc_timestamp(std::chrono::system_clock::now())},
        {"os", fmt::format("Linux {}", ARCH)},
        {"platform", "desktop"},
    };
}

static uint64_t unix_millis() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<fs::path> write_report(const Reporter& reporter, std::string_view level, std::string_view message,
                              std::string_view details) {
    std::error_code error;
    fs::create_directories(reporter.reports_dir, error);
    if (error)
        return make_error("cannot create {}: {}", reporter.reports_dir.string(), error.message());

    auto pending = list_reports(reporter);
    if (pending.size() >= MAX_PENDING) {
        // Removes the pending.size() - 49 oldest files: with 52 pending, i runs from 0 to 2 and 49
        // remain. Failed removals are ignored.
        for (size_t i = 0; i + (MAX_PENDING - 1) < pending.size(); ++i)
            fs::remove(pending[i], error);
    }

    auto counter = s_report_counter.fetch_add(1);
    // With 1234 ms, pid 42 and counter 0, this gives "000000000001234-42-0000.json".
    auto name = fmt::format("{:015}-{}-{:04}.json", unix_millis(), ::getpid(), counter);
    auto path = reporter.reports_dir / name;
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing; level and
    // program_version do not pass through clean.
    auto text = report_json(level, message, details, reporter.program_version)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Written under a name the listing skips, then renamed: a sender pass running meanwhile must
    // not read, post and delete a report that is still empty or cut.
    auto partial = reporter.reports_dir / (name + ".tmp");
    // A failed write removes the partial file, so no ".json.tmp" stays behind from this attempt.
    if (auto written = write_file(partial, text); !written) {
        fs::remove(partial, error);
        return std::unexpected(written.error());
    }
    std::error_code renamed;
    fs::rename(partial, path, renamed);
    if (renamed) {
        fs::remove(partial, error);
        return make_error("cannot rename {}: {}", partial.string(), renamed.message());
    }
    return path;
}

std::optional<fs::path> next_report_file(const fs::directory_entry& entry) {
    auto name = entry.path().filename().native();
    // "a.json" passes, while "a.json.tmp" (extension "tmp"), "running" and "last-crash.txt" do
    // not.
    auto dot = name.rfind('.');
    // A name whose only "." comes first (".json") has no extension.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0)
        return std::nullopt;
    return entry.path();
}

std::vector<fs::path> list_reports(const Reporter& reporter) {
    std::vector<fs::path> reports;
    std::error_code error;
    fs::directory_iterator it(reporter.reports_dir, error);
    if (error)
        return reports;
    // An error while stepping ends the listing, and what was gathered so far is still returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (auto path = next_report_file(*it))
            reports.push_back(std::move(*path));
    }
    // Sorting names as strings gives oldest first because each name starts with the zero-padded
    // milliseconds.
    std::ranges::sort(reports, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return reports;
}

fs::path running_marker_path(const Reporter& reporter) {
    return reporter.reports_dir / "running";
}
fs::path last_crash_path(const Reporter& reporter) {
    return reporter.reports_dir / "last-crash.txt";
}

// Lines end at a line feed, with a carriage return before it dropped; a final line feed ends the
// last line rather than starting an empty one.
static std::vector<std::string_view> split_lines(std::string_view text) {
    // "a\r\nb\n" gives ["a", "b"], and "\n\n" gives ["", ""].
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// "+123" or "123" within the range of an unsigned 32-bit integer.
static std::optional<uint32_t> parse_pid(std::string_view text) {
    // from_chars accepts no '+', so it is stripped here; the digit test rejects "-1" and spaces,
    // and a value above the 32-bit range fails in from_chars.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

static bool process_exists(uint32_t pid) {
    std::error_code error;
    // A process counts as alive when its /proc entry exists; an error counts as not alive.
    return fs::exists(fs::path("/proc") / std::to_string(pid), error);
}

// True when the marker names another process that is alive now: that instance owns the marker.
static bool marker_names_live_instance(std::string_view marker) {
    // Only the first "pid=" line decides; a marker with none, or one naming this same process,
    // counts as not live, so it is reported.
    for (auto line : split_lines(marker)) {
        if (!line.starts_with("pid="))
            continue;
        auto pid = parse_pid(line.substr(4));
        return pid && *pid != static_cast<uint32_t>(::getpid()) && process_exists(*pid);
    }
    return false;
}

static std::string log_tail(const fs::path& log_file) {
    // The log may pass the cap before it is rotated: its end is what matters.
    auto bytes = read_file(log_file, MAX_FILE_BYTES, Oversize::KeepTail);
    if (!bytes)
        return {};
    // A stray byte that is not UTF-8 should not cost the report the whole log.
    auto text = utf8_lossy(*bytes);
    auto lines = split_lines(text);
    // With 100 lines, first is 40 and the last 60 are kept, joined by line feeds without a final
    // one.
    auto first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string tail;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            tail += '\n';
        tail += lines[i];
    }
    return tail;
}

static void report_abnormal_end(const Reporter& reporter, const std::string& marker,
                                const fs::path& log_file) {
    // A missing or unreadable last-crash.txt reads as empty, and the message stays the plain
    // sentence.
    auto last_crash = read_text_file(last_crash_path(reporter)).value_or("");
    auto reason = split_lines(last_crash);
    std::string message = "Tarnwick closed unexpectedly";
    // Only the first line of last-crash.txt goes into the message; the whole file goes into the
    // details.
    if (!reason.empty() && !reason.front().empty())
        message += fmt::format(": {}", reason.front());
    auto details = fmt::format("{}\n{}\n\nThe end of the log:\n{}", marker, last_crash, log_tail(log_file));
    (void)write_report(reporter, "crash", message, details);
}

// Partial report files that a killed or crashed writer left behind; a younger one may belong to
// another instance that is writing it now.
static void remove_stale_partial_reports(const Reporter& reporter) {
    std::error_code error;
    fs::directory_iterator it(reporter.reports_dir, error);
    if (error)
        return;
    // Uses the file clock so `now` compares directly with last_write_time.
    auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!it->path().filename().native().ends_with(PARTIAL_SUFFIX) || !it->is_regular_file(error))
            continue;
        auto written = it->last_write_time(error);
        // Only files older than a minute go; an unreadable time leaves the file in place.
        if (!error && now - written > PARTIAL_STALE_AFTER)
            fs::remove(it->path(), error);
    }
}

void check_previous_run(const Reporter& reporter, const fs::path& log_file) {
    std::error_code error;
    // Errors are ignored; each following step is best effort on its own.
    fs::create_directories(reporter.reports_dir, error);
    remove_stale_partial_reports(reporter);

    // With no marker, the previous run ended cleanly or never ran, and nothing is reported.
    auto marker = read_text_file(running_marker_path(reporter));
    if (marker && !marker_names_live_instance(*marker))
        report_abnormal_end(reporter, *marker, log_file);

    // Deleted after it has gone into any report, so one crash is never reported twice.
    fs::remove(last_crash_path(reporter), error);
    // marker_names_live_instance reads the "pid=" line of this text at the next start.
    auto running = fmt::format("version={}\npid={}\nstarted={}\n", reporter.program_version, ::getpid(),
                               utc_timestamp(std::chrono::system_clock::now()));
    (void)write_file(running_marker_path(reporter), running);
}

void remove_running_marker(const Reporter& reporter) {
    std::error_code error;
    // Failure is ignored; a marker left behind is reported as an abnormal end at the next start.
    fs::remove(running_marker_path(reporter), error);
}

} // namespace tarnwick::core
