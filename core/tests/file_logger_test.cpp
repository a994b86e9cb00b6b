/*
 * Tests the file logger: line format, level filtering, redaction, rotation past 2 MiB, error
 * reports made from warnings and errors, threads writing through the global sink, and how write
 * failures are told on standard error. The fixture gives each test a temporary cache folder and a
 * reporter whose sender finds no server. Reports therefore stay on disk, where reports() reads
 * them back. StderrCapture swaps descriptor 2 for a file, so console output and failure notices
 * can be compared exactly.
 */
#include "core/file_logger.h"
#include "core/tests/file_size_limit.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace tarnwick::core;

// The log files here pass 2 MiB, above read_file's default cap.
static constexpr size_t LOG_READ_CAP = 16 << 20;
namespace fs = std::filesystem;
using log::Level;

// A UTC timestamp to the second, 20 characters long, as a regex fragment.
static const std::string STAMP = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";

class FileLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_env.set("HOME", "/home/tester");
        // Unset, so the host's log-level variable can't change what a test's logger filters.
        m_env.set(LOG_LEVEL_VARIABLE, std::nullopt);
        // A closed port: the sender that reports start finds no server and deletes nothing.
        m_reporter = new_reporter(cache(), "http://127.0.0.1:9", "3.0.0");
    }

    fs::path cache() const { return m_temp.path() / "cache"; }
    fs::path log_path() const { return cache() / "tarnwick.log"; }
    // A missing log file reads as empty text.
    std::string log_text() const { return read_file(log_path(), LOG_READ_CAP).value_or(""); }

    std::unique_ptr<FileLogger> make(Level level, ConsoleOnly console_only = ConsoleOnly::No) {
        return std::make_unique<FileLogger>(cache(), m_reporter, console_only, level);
    }

    static void write(FileLogger& logger, Level level, std::string_view message,
                      std::string_view target = "tarnwick_native", std::string_view file = "shell/app.cpp",
                      unsigned line = 12) {
        logger.write(log::Record{level, target, message, file, line});
    }

    // level and message of each pending report, oldest first
    std::vector<std::pair<std::string, std::string>> reports() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& path : list_reports(*m_reporter)) {
            // Each report file is JSON with "level" and "message" fields.
            auto json = nlohmann::json::parse(*read_text_file(path));
            out.emplace_back(json["level"], json["message"]);
        }
        return out;
    }

    ScopedEnv m_env;
    TempDir m_temp;
    std::shared_ptr<Reporter> m_reporter;
};

// Captures what is written to the standard error stream while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const fs::path& file) : m_file(file) {
        // The original descriptor 2 is kept so that restore can put it back.
        m_saved = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        // Descriptor 2 is restored before the file is read, so the capture ends at the first call.
        restore();
        return read_file(m_file, LOG_READ_CAP).value_or("");
    }

  private:
    void restore() {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(std::exchange(m_saved, -1));
    }
    fs::path m_file;
    int m_saved = -1;
};

TEST(LogLevel, TheVariableNamesOneLevelInAnyCaseOrCountsAsAbsent) {
    const std::pair<const char*, std::optional<Level>> cases[] = {
        {"DEBUG", Level::Debug},
        {"off", Level::Off},
        {"Error", Level::Error},
        {"warn", Level::Warn},
        {"info", Level::Info},
        {"tRaCe", Level::Trace},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"warning", std::nullopt},
        {"info,debug", std::nullopt},
        {"tarnwick_native=debug", std::nullopt},
        {" info", std::nullopt},
        {"\xff", std::nullopt},
    };
    // A value counts only when it is exactly one level name, in any case. Lists, target filters,
    // padding and unknown names give nothing.
    for (const auto& [value, level] : cases)
        EXPECT_EQ(parse_log_level(value), level) << (value ? value : "<unset>");

    ScopedEnv env;
    env.set(LOG_LEVEL_VARIABLE, "info,debug");
    // With an unusable value the level falls back to Info for the file and to Debug in
    // console-only mode.
    EXPECT_EQ(log_level_from_env(ConsoleOnly::No), Level::Info);
    EXPECT_EQ(log_level_from_env(ConsoleOnly::Yes), Level::Debug);
    env.set(LOG_LEVEL_VARIABLE, "TRACE");
    EXPECT_EQ(log_level_from_env(ConsoleOnly::No), Level::Trace);
    // TARNWICK_DEBUG switches to console-only only when it is exactly "1".
    env.set("TARNWICK_DEBUG", "1 ");
    EXPECT_EQ(console_only_from_env(), ConsoleOnly::No);
    env.set("TARNWICK_DEBUG", "1");
    EXPECT_EQ(console_only_from_env(), ConsoleOnly::Yes);
}

TEST_F(FileLoggerTest, LinesCarryTheTimeThePaddedLevelTheTargetAndTheMessage) {
    auto logger = make(Level::Trace);
    // Level names are padded to five characters, so "WARN " and "INFO " keep the columns aligned.
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "ERROR"}, {Level::Warn, "WARN "},  {Level::Info, "INFO "},
        {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
    };
    for (const auto& [level, name] : cases)
        write(*logger, level, "disk is full", "tarnwick_core::games");
    std::string want;
    for (const auto& [level, name] : cases)
        want += fmt::format("{} {} tarnwick_core::games: disk is full\n", STAMP, name);
    // regex_match must cover the whole file, so no extra line is allowed.
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(want))) << log_text();
}

TEST_F(FileLoggerTest, TheLevelFilterDropsMoreVerboseRecords) {
    struct Case {
        Level filter;
        std::vector<std::string> written;
        size_t reports;
    };
    // The filter also stops reports: at Info the error and the warning become reports, at Error
    // only the error, and at Off nothing.
    const Case cases[] = {
        {Level::Info, {"error", "warn", "info"}, 2},
        {Level::Error, {"error"}, 1},
        {Level::Off, {}, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(cache());
        auto logger = make(c.filter);
        const std::pair<Level, const char*> levels[] = {
            {Level::Error, "error"}, {Level::Warn, "warn"},   {Level::Info, "info"},
            {Level::Debug, "debug"}, {Level::Trace, "trace"},
        };
        for (const auto& [level, name] : levels)
            write(*logger, level, name);
        std::vector<std::string> written;
        auto text = log_text();
        // A message starts after the first ": " of its line, which follows the target; the
        // timestamp has colons, but none followed by a space.
        for (size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1))
            written.push_back(text.substr(at + 2, text.find('\n', at) - at - 2));
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(reports().size(), c.reports);
    }
}

TEST_F(FileLoggerTest, TheWindowLayerIsDroppedAtEveryLevel) {
    auto logger = make(Level::Trace);
    for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        for (auto target :
             {log::WINDOW_LAYER_TARGET, std::string_view("tarnwick_shell::window::event_loop")}) {
            // Both the layer's own target and a longer target under the shell's window path are
            // off even at Trace, while the plain shell target stays on.
            EXPECT_FALSE(logger->enabled(level, target));
            write(*logger, level, "redraw", target);
        }
    }
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(logger->enabled(Level::Trace, "tarnwick_shell"));
}

TEST_F(FileLoggerTest, AMultiLineMessageIsWrittenUnchanged) {
    auto logger = make(Level::Info);
    write(*logger, Level::Info, "first\nsecond\n  third");
    EXPECT_TRUE(
        std::regex_match(log_text(), std::regex(STAMP + " INFO  tarnwick_native: first\nsecond\n  third\n")))
        << log_text();
}

TEST_F(FileLoggerTest, TheFileIsRedactedAndTheConsoleIsNot) {
    const std::string message = "saved /home/tester/x with password=hunter2 for a@b.example";
    auto logger = make(Level::Info);
    write(*logger, Level::Info, message);
    // In the file the home folder becomes ~, and the password value and the e-mail address are
    // replaced.
    EXPECT_TRUE(log_text().ends_with(": saved ~/x with password=[redacted] for [email]\n")) << log_text();

    fs::remove_all(cache());
    StderrCapture capture(m_temp.path() / "stderr");
    auto console = make(Level::Info, ConsoleOnly::Yes);
    // Below the Info filter, so it never reaches the console.
    write(*console, Level::Debug, "a debug line");
    write(*console, Level::Error, message);
    auto text = capture.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(STAMP + " ERROR tarnwick_native: " + message + "\n")))
        << text;
    // Console-only makes no file, no directory and no report.
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(FileLoggerTest, AFileOfMoreThanTwoMebibytesIsRotatedAtTheNextLine) {
    fs::create_directories(cache());
    // Exactly 2 MiB is not yet over the limit, so the next line is appended rather than rotated.
    ASSERT_TRUE(write_file(log_path(), std::string(2097152, 'x')));
    ASSERT_TRUE(write_file(cache() / "tarnwick.old.log", "older"));
    auto logger = make(Level::Info);
    write(*logger, Level::Info, "appended");
    EXPECT_EQ(read_file(cache() / "tarnwick.old.log", LOG_READ_CAP).value_or(""), "older");
    EXPECT_TRUE(log_text().ends_with(": appended\n"));

    write(*logger, Level::Info, "fresh");
    auto old = read_file(cache() / "tarnwick.old.log", LOG_READ_CAP).value_or("");
    // The old file is the 2 MiB of x's plus the appended line: 20 for the timestamp, 7 for " INFO
    // ", 15 for the target and 11 for ": appended\n", 53 bytes in all. It replaced the older file.
    EXPECT_EQ(old.size(), 2097152 + std::string(": appended\n").size() + 20 + 7 + 15);
    EXPECT_TRUE(old.ends_with(": appended\n"));
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(STAMP + " INFO  tarnwick_native: fresh\n")))
        << log_text();

    // A big file found at start-up is rotated when it is opened.
    write(*logger, Level::Info, std::string(2097152, 'y'));
    auto reopened = make(Level::Info);
    EXPECT_TRUE(read_file(cache() / "tarnwick.old.log", LOG_READ_CAP).value_or("").ends_with("yyy\n"));
    EXPECT_EQ(log_text(), "");
}

TEST_F(FileLoggerTest, ErrorsAndWarningsBecomeReportsOncePerMessageAndTwentyAtMost) {
    auto logger = make(Level::Info);
    write(*logger, Level::Warn, "first a warning");
    write(*logger, Level::Error, "first a warning", "tarnwick_capture");
    for (int i = 0; i < 100; ++i)
        write(*logger, Level::Error, "the same error", "tarnwick_native", "");
    write(*logger, Level::Info, "not a report");
    for (int i = 0; i < 25; ++i)
        write(*logger, Level::Warn, fmt::format("warning {}", i));

    auto made = reports();
    // Twenty reports: the first warning, then one for the hundred identical errors. The same
    // message under another target counts as already reported. The last 18 are warnings 0 to 17 of
    // the 25.
    ASSERT_EQ(made.size(), 20u);
    EXPECT_EQ(made[0], (std::pair<std::string, std::string>{"warning", "first a warning"}));
    EXPECT_EQ(made[1], (std::pair<std::string, std::string>{"error", "the same error"}));
    EXPECT_EQ(made[19].second, "warning 17");

    auto details = [&](size_t i) {
        return nlohmann::json::parse(*read_text_file(list_reports(*m_reporter)[i]))["details"];
    };
    EXPECT_EQ(details(0), "Logged by tarnwick_native (shell/app.cpp:12)");
    // A record without a file name is described as ?:0, its line number dropped.
    EXPECT_EQ(details(1), "Logged by tarnwick_native (?:0)");
    // Every record still reached the file.
    auto text = log_text();
    // Reports are capped, but the file keeps every record: 128 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 100 + 1 + 25);
}

TEST_F(FileLoggerTest, AMissingFileStillLeavesReports) {
    fs::create_directories(cache());
    // The log file can't be opened, yet the error still produces a report.
    fs::create_directory(log_path()); // a directory where the file should be
    auto logger = make(Level::Info);
    write(*logger, Level::Error, "no file");
    EXPECT_EQ(reports().size(), 1u);
}

// Eight threads at once through the facade, across one rotation: every line whole, none lost,
// each thread's lines in their order.
TEST_F(FileLoggerTest, ConcurrentLinesStayWholeAndInOrderAcrossARotation) {
    // Each line is 38 bytes (20 + 7 + 1 for the target + 2 + 7 + newline), so 80,000 lines make
    // 3,040,000 bytes. That passes 2 MiB once and leaves under 2 MiB after the rotation.
    constexpr int threads = 8, lines = 10'000;
    auto logger = std::make_shared<FileLogger>(cache(), m_reporter, ConsoleOnly::No, Level::Info);
    log::set_sink(logger, Level::Info);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                TW_INFO("t", "{} {:05}", t, i);
        });
    for (auto& worker : workers)
        worker.join();
    // The global sink is removed, so later tests don't log into this logger.
    log::set_sink(nullptr, Level::Off);

    auto old = read_file(cache() / "tarnwick.old.log", LOG_READ_CAP);
    ASSERT_TRUE(old.has_value()) << "no rotation";
    EXPECT_GT(old->size(), 2097152u);
    EXPECT_LT(log_text().size(), 2097152u); // one rotation only: nothing was lost to a second
    auto all = *old + log_text();

    const std::regex line_shape(STAMP + " INFO  t: (\\d) (\\d{5})");
    std::map<int, int> next;
    size_t start = 0, count = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
        int t = std::stoi(match[1]), i = std::stoi(match[2]);
        // Each thread's numbers must arrive in order with none missing; the map's default of 0 is
        // the first number expected.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

TEST_F(FileLoggerTest, InitLoggingInstallsOneLoggerPerProcess) {
    log::set_sink(nullptr, Level::Off);
    init_logging(cache(), m_reporter, ConsoleOnly::No);
    // The second call leaves the first logger in place, so it makes no folder of its own.
    init_logging(m_temp.path() / "other", m_reporter, ConsoleOnly::No);
    TW_INFO("tarnwick_native", "kept");
    // Debug is below the level taken from the environment, which SetUp left unset.
    TW_DEBUG("tarnwick_native", "filtered");
    log::flush();
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(STAMP + " INFO  tarnwick_native: kept\n")))
        << log_text();
    EXPECT_FALSE(fs::exists(m_temp.path() / "other"));
    log::set_sink(nullptr, Level::Off);
}

// A log file that can't be opened or written, and reports that can't be written: one line on
// standard error per cause, whatever the number of records, and the program runs on.
TEST_F(FileLoggerTest, AFileThatCantBeKeptIsToldOnceOnStandardError) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> told;
        size_t reports;
    };
    const std::string log = log_path().string();
    // Each case breaks the file in one way and expects exactly these standard-error lines and this
    // many reports.
    const Case cases[] = {
        {"the cache folder is a regular file",
         [&] { ASSERT_TRUE(write_file(cache(), "a file where the folder should be")); },
         {"tarnwick: couldn't open the log file " + log + ": Not a directory",
          "tarnwick: couldn't write an error report: cannot create " + (cache() / "error-reports").string() +
              ": Not a directory"},
         0},
        {"the log file is a directory",
         [&] { fs::create_directories(log_path()); },
         {"tarnwick: couldn't open the log file " + log + ": Is a directory"},
         3},
        {"the log file is on a full disk",
         [&] {
             fs::create_directories(cache());
             fs::create_symlink("/dev/full", log_path());
         },
         {"tarnwick: couldn't write the log file " + log + ": No space left on device"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(cache(), ignored);
        c.make();
        StderrCapture captured(m_temp.path() / "stderr.txt");
        {
            auto logger = make(Level::Info);
            for (int i = 0; i < 50; ++i)
                write(*logger, Level::Info, fmt::format("line {}", i));
            // Twenty warnings with three distinct messages make three reports wherever reports can
            // be written.
            for (int i = 0; i < 20; ++i)
                write(*logger, Level::Warn, fmt::format("warning {}", i % 3));
        }
        std::string expected;
        for (const auto& line : c.told)
            expected += line + "\n";
        EXPECT_EQ(captured.text(), expected);
        // reports() is read only when some are expected, since in the first case the cache path is
        // a regular file.
        EXPECT_EQ(c.reports ? reports().size() : 0u, c.reports);
    }
}

// A disk that fills up while lines come in: told once, and once more when lines get through
// again; what was written before stays in the file.
TEST_F(FileLoggerTest, AFullDiskIsToldOnceAndSoIsTheFileTakingLinesAgain) {
    constexpr rlim_t LIMIT = 4096;
    // The logger runs in a child limited to 4096-byte files, and its standard error is redirected
    // to the descriptor whose text comes back as child.output.
    auto child = run_with_file_size_limit(LIMIT, [&](int out) {
        ::dup2(out, STDERR_FILENO);
        auto logger = make(Level::Info);
        // Lines of 53 bytes pass the 4096-byte limit partway through the 200, after which writes
        // fail with EFBIG.
        for (int i = 0; i < 200; ++i)
            write(*logger, Level::Info, fmt::format("line {:03}", i));
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Raising the soft limit to the hard one lets the next line through, which the logger
        // tells once.
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        write(*logger, Level::Info, "room again");
        write(*logger, Level::Info, "and again");
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    const std::string log = log_path().string();
    EXPECT_EQ(child.output, "tarnwick: couldn't write the log file " + log + ": " + std::strerror(EFBIG) +
                                "\ntarnwick: the log file " + log + " is written again\n");
    auto text = log_text();
    EXPECT_TRUE(std::regex_search(text, std::regex("^" + STAMP + " INFO  tarnwick_native: line 000\n")))
        << text;
    EXPECT_TRUE(
        std::regex_search(text, std::regex("room again\n" + STAMP + " INFO  tarnwick_native: and again\n$")));
    // At least the limit's worth of bytes stays: lines written before the failure were kept.
    EXPECT_GE(text.size(), LIMIT);
}
