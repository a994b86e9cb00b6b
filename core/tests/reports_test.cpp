#include "core/file_logger.h"
#include "core/reports.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick::core;
namespace fs = std::filesystem;

class ReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_env.set("HOME", "/home/tester");
        m_reporter = new_reporter(m_temp.path(), "https://app.example", "3.0.0");
    }

    fs::path reports_dir() const { return m_reporter->reports_dir; }

    void put(const fs::path& path, std::string_view text) const { ASSERT_TRUE(write_file(path, text)); }

    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> out;
        for (const auto& path : list_reports(*m_reporter))
            out.push_back(nlohmann::json::parse(*read_text_file(path)));
        return out;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& path : list_reports(*m_reporter))
            out.push_back(path.filename().string());
        return out;
    }

    ScopedEnv m_env;
    TempDir m_temp;
    std::shared_ptr<Reporter> m_reporter;
};

TEST_F(ReportsTest, ReporterTakesTheEndpointFromTheOrigin) {
    for (const char* origin : {"https://app.example", "https://app.example/", "https://app.example///"}) {
        auto reporter = new_reporter("/cache", origin, "3.0.0");
        EXPECT_EQ(reporter->endpoint, "https://app.example/api/v9/app-errors");
        EXPECT_EQ(reporter->reports_dir, "/cache/error-reports");
        EXPECT_FALSE(reporter->sender_running);
        EXPECT_FALSE(fs::exists("/cache"));
    }
}

TEST_F(ReportsTest, AReportFileIsCompactJsonWithSortedKeysAndATimeOrderedName) {
    auto path = write_report(*m_reporter, "warning", "disk is full", "Logged by tarnwick_native (a.cpp:3)");
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(std::regex_match(path->filename().string(),
                                 std::regex(fmt::format("[0-9]{{15}}-{}-[0-9]{{4}}\\.json", ::getpid()))))
        << *path;

    auto text = *read_text_file(*path);
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(
        text, stamp, std::regex("\"occurred_at\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"")));
    const std::string want = R"j({"app_version":"Tarnwick Desktop 3.0.0 (native)",)j"
                             R"j("details":"Logged by tarnwick_native (a.cpp:3)","device":"linux x86_64",)j"
                             R"j("level":"warning","message":"disk is full","occurred_at":")j" +
                             stamp[1].str() + R"j(","os":"Linux x86_64","platform":"desktop"})j";
    EXPECT_EQ(text, want);

    auto second = write_report(*m_reporter, "error", "again", "");
    ASSERT_TRUE(second.has_value());
    EXPECT_LT(path->filename().native(), second->filename().native());
}

TEST_F(ReportsTest, MessageAndDetailsAreRedactedThenCutByCharacters) {
    std::string long_message;
    for (int i = 0; i < 3000; ++i)
        long_message += "é";
    std::string home_paths; // 4500 characters before redaction, 1200 after
    for (int i = 0; i < 300; ++i)
        home_paths += "/home/tester/x ";
    std::string home_redacted;
    for (int i = 0; i < 300; ++i)
        home_redacted += "~/x ";

    struct Case {
        std::string message, details;
        std::string want_message, want_details;
    };
    const Case cases[] = {
        {long_message, "", long_message.substr(0, 4000), ""},
        {home_paths, "password=hunter2 at /home/tester/.cache", home_redacted,
         "password=[redacted] at ~/.cache"},
        {"bad \xff byte", std::string(70000, 'd'), "bad \xef\xbf\xbd byte", std::string(61440, 'd')},
    };
    for (const auto& c : cases) {
        auto json = report_json("error", c.message, c.details, "3.0.0");
        EXPECT_EQ(json["message"], c.want_message);
        EXPECT_EQ(json["details"], c.want_details);
    }
}

TEST_F(ReportsTest, WritingPrunesTheOldestSoThatAtMostFiftyRemain) {
    fs::create_directories(reports_dir());
    for (int i = 0; i < 55; ++i)
        put(reports_dir() / fmt::format("{:015}-1-0000.json", i), "{}");
    ASSERT_TRUE(write_report(*m_reporter, "error", "new", "").has_value());
    auto left = names();
    ASSERT_EQ(left.size(), 50u);
    EXPECT_EQ(left.front(), fmt::format("{:015}-1-0000.json", 6));
    EXPECT_EQ(reports().back()["message"], "new");
}

TEST_F(ReportsTest, ListingKeepsNamesWithTheJsonExtensionSortedByBytes) {
    fs::create_directories(reports_dir() / "dir.json");
    for (const char* name : {"b.json", ".json", "..json", "a.json.tmp", "c.JSON", "running", "last-crash.txt",
                             "a.json", "notes.json"})
        put(reports_dir() / name, "{}");
    EXPECT_EQ(names(), (std::vector<std::string>{"..json", "a.json", "b.json", "dir.json", "notes.json"}));
    EXPECT_TRUE(list_reports(*new_reporter(m_temp.path() / "missing", "https://a", "3.0.0")).empty());
}

// The sender lists and reads reports while other threads write them: a listed report must
// already be whole, or the sender posts an empty or cut text and deletes it.
TEST_F(ReportsTest, AListedReportIsAlwaysWhole) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i)
            (void)write_report(*m_reporter, "error", "written while a pass runs", "details");
        done = true;
    });
    int partial = 0;
    while (!done) {
        for (const auto& path : list_reports(*m_reporter)) {
            auto text = read_text_file(path);
            if (text && !nlohmann::json::accept(*text))
                ++partial;
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    writer.join();
    EXPECT_EQ(partial, 0);
}

// The previous-run check, given what the last run left behind.
TEST_F(ReportsTest, PreviousRunCheckReportsAMarkerThatNamesNoLiveOtherProcess) {
    const auto own = std::to_string(::getpid());
    const auto parent = std::to_string(::getppid()); // alive while the test runs
    struct Case {
        std::optional<std::string> running;
        std::optional<std::string> last_crash;
        std::optional<std::string> message; // nothing: no report
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"pid=" + parent + "\n", std::nullopt, std::nullopt},
        {"version=3.0.0\r\npid=+" + parent + "\r\n", std::nullopt, std::nullopt},
        {"version=3.0.0\nstarted=x\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"pid=\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"pid=-" + parent + "\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"pid=" + own + "\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"pid=4294967296\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"pid=" + own + "\npid=" + parent + "\n", std::nullopt, "Tarnwick closed unexpectedly"},
        {"\xff\xfe", std::nullopt, std::nullopt},
        {"pid=0\n", "out of memory\r\nkilled by the kernel\n", "Tarnwick closed unexpectedly: out of memory"},
        {"pid=0\n", "\nsecond line", "Tarnwick closed unexpectedly"},
    };
    const auto log_file = m_temp.path() / "tarnwick.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running.value_or("<no marker>"));
        fs::remove_all(reports_dir());
        fs::create_directories(reports_dir());
        if (c.running)
            put(running_marker_path(*m_reporter), *c.running);
        if (c.last_crash)
            put(last_crash_path(*m_reporter), *c.last_crash);

        check_previous_run(*m_reporter, log_file);

        auto made = reports();
        if (!c.message) {
            EXPECT_TRUE(made.empty());
        } else {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0]["level"], "crash");
            EXPECT_EQ(made[0]["message"], *c.message);
            EXPECT_EQ(made[0]["details"],
                      *c.running + "\n" + c.last_crash.value_or("") + "\n\nThe end of the log:\n");
        }
        EXPECT_FALSE(fs::exists(last_crash_path(*m_reporter)));
        auto marker = read_text_file(running_marker_path(*m_reporter)).value_or("");
        EXPECT_TRUE(
            std::regex_match(marker, std::regex("version=3\\.0\\.0\npid=" + own +
                                                "\nstarted=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
            << marker;
    }
}

// A run killed outright leaves its marker; the next start reports it with the end of the log.
TEST_F(ReportsTest, AKilledRunIsReportedWithTheLastSixtyLogLines) {
    const auto log_file = m_temp.path() / "tarnwick.log";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        check_previous_run(*m_reporter, log_file);
        FileLogger logger(m_temp.path(), nullptr, ConsoleOnly::No, log::Level::Info);
        for (int i = 0; i < 100; ++i)
            logger.write({log::Level::Info, "tarnwick_native", fmt::format("line {}", i), "", 0});
        (void)!::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(reports().empty());
    auto marker = *read_text_file(running_marker_path(*m_reporter));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    check_previous_run(*m_reporter, log_file);

    auto made = reports();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["message"], "Tarnwick closed unexpectedly");
    std::string details = made[0]["details"];
    EXPECT_TRUE(details.starts_with(marker + "\n\n\nThe end of the log:\n")) << details;
    EXPECT_NE(details.find("pid=" + std::to_string(child) + "\n"), std::string::npos);
    auto tail = details.substr(details.find("The end of the log:\n") + 20);
    auto lines = std::count(tail.begin(), tail.end(), '\n') + 1;
    EXPECT_EQ(lines, 60);
    EXPECT_TRUE(std::regex_search(tail, std::regex("^\\S+ INFO  tarnwick_native: line 40\n")));
    EXPECT_TRUE(tail.ends_with("tarnwick_native: line 99")) << tail;
}

// The log may grow past the read cap before it is rotated; its end still reaches the report.
TEST_F(ReportsTest, ALogLargerThanTheReadCapStillGivesItsLastLines) {
    const auto log_file = m_temp.path() / "tarnwick.log";
    std::string log;
    while (log.size() <= MAX_FILE_BYTES)
        log += "an older line of the log\n";
    for (int i = 0; i < 60; ++i)
        log += fmt::format("line {}\n", i);
    put(log_file, log);
    fs::create_directories(reports_dir());
    put(running_marker_path(*m_reporter), "version=3.0.0\n");

    check_previous_run(*m_reporter, log_file);

    auto made = reports();
    ASSERT_EQ(made.size(), 1u);
    std::string details = made[0]["details"];
    auto tail = details.substr(details.find("The end of the log:\n") + 20);
    EXPECT_TRUE(tail.starts_with("line 0\nline 1\n")) << tail.substr(0, 40);
    EXPECT_TRUE(tail.ends_with("\nline 59")) << tail;
}

// Interrupted writes leave "<name>.json.tmp" behind; start-up removes those past a minute and
// keeps one that another instance may be writing now, and everything else.
TEST_F(ReportsTest, PreviousRunCheckRemovesPartialReportsOlderThanAMinute) {
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        std::chrono::seconds age;
        bool kept;
    };
    const Entry entries[] = {
        {"000001765900000000-7-0000.json.tmp", std::chrono::seconds(61), false},
        {"000001765900000001-7-0001.json.tmp", std::chrono::hours(24 * 30), false},
        {"000001765900000002-7-0002.json.tmp", std::chrono::seconds(5), true},
        {"000001765900000003-7-0003.json", std::chrono::hours(1), true},
        {"settings.tmp", std::chrono::hours(1), true},
        {"notes.json.tmp.txt", std::chrono::hours(1), true},
    };
    fs::create_directories(reports_dir());
    for (const auto& e : entries) {
        put(reports_dir() / e.name, "{}");
        fs::last_write_time(reports_dir() / e.name, now - e.age);
    }
    // Not a file: left alone.
    fs::create_directory(reports_dir() / "old.json.tmp");
    fs::last_write_time(reports_dir() / "old.json.tmp", now - std::chrono::hours(1));

    check_previous_run(*m_reporter, m_temp.path() / "tarnwick.log");

    for (const auto& e : entries)
        EXPECT_EQ(fs::exists(reports_dir() / e.name), e.kept) << e.name;
    EXPECT_TRUE(fs::is_directory(reports_dir() / "old.json.tmp"));
    EXPECT_EQ(names(), (std::vector<std::string>{"000001765900000003-7-0003.json"}));
}
