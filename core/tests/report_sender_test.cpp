#include "core/report_sender.h"
#include "core/tests/loopback_server.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace tarnwick::core;
using namespace std::chrono_literals;
using tarnwick::core::testing::LoopbackServer;
namespace fs = std::filesystem;

// A stand-in for the web app's report endpoint that answers with the statuses it is given, in
// turn (200 once they run out), and keeps what it received.
class ReportSenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_cache = m_temp.path() / "cache";
        m_server.server.Post(
            "/api/v9/app-errors", [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(m_mutex);
                m_received.push_back(nlohmann::json::parse(request.body).value("message", ""));
                m_content_types.push_back(request.get_header_value("Content-Type"));
                response.status = m_statuses.empty() ? 200 : m_statuses.front();
                if (!m_statuses.empty())
                    m_statuses.pop_front();
                if (response.status == 301)
                    response.set_header("Location", "/elsewhere");
            });
        m_server.server.Post("/elsewhere",
                             [this](const httplib::Request&, httplib::Response&) { ++m_redirect_hits; });
        m_server.start();
        // A trailing "/" on the origin must not double up in the endpoint.
        m_reporter = new_reporter(m_cache, m_server.origin() + "/", "3.0.0");
    }

    void write_reports(std::initializer_list<const char*> messages) {
        for (const char* message : messages) {
            ASSERT_TRUE(write_report(*m_reporter, "error", message, "details").has_value());
            std::this_thread::sleep_for(2ms); // distinct milliseconds keep the order plain to read
        }
    }

    // The messages of the reports still pending, oldest first.
    std::vector<std::string> pending() const {
        std::vector<std::string> messages;
        for (const auto& path : list_reports(*m_reporter)) {
            auto text = read_text_file(path);
            messages.push_back(text ? nlohmann::json::parse(*text).value("message", "") : "<unreadable>");
        }
        return messages;
    }

    std::vector<std::string> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    TempDir m_temp;
    fs::path m_cache;
    LoopbackServer m_server;
    std::shared_ptr<Reporter> m_reporter;
    std::mutex m_mutex;
    std::deque<int> m_statuses;
    std::vector<std::string> m_received;
    std::vector<std::string> m_content_types;
    std::atomic<int> m_redirect_hits{0};
};

TEST_F(ReportSenderTest, AnswersDecideWhatIsDeletedAndWhenThePassStops) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        size_t sent;
        std::vector<std::string> posted;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"200, 400, 503", {200, 400, 503}, 1, {"a", "b", "c"}, {"c"}},
        {"429 stops at once", {429}, 0, {"a"}, {"a", "b", "c"}},
        {"428 is refused for good, the pass goes on", {428, 200}, 2, {"a", "b", "c"}, {}},
        {"a redirect counts as delivered", {301, 302, 399}, 3, {"a", "b", "c"}, {}},
        {"500 keeps the rest", {200, 500}, 1, {"a", "b"}, {"b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_cache);
        m_received.clear();
        m_statuses.assign(c.statuses.begin(), c.statuses.end());
        write_reports({"a", "b", "c"});
        EXPECT_EQ(send_reports(*m_reporter), c.sent);
        EXPECT_EQ(received(), c.posted);
        EXPECT_EQ(pending(), c.left);
    }
    EXPECT_EQ(m_redirect_hits, 0);
    for (const auto& type : m_content_types)
        EXPECT_EQ(type, "application/json");
}

// A body that does not end (for 10 s) must not hold the pass: the status is all it reads.
TEST(ReportSenderAnswers, TheBodyOfAnAnswerIsNeverRead) {
    struct Case {
        int status;
        size_t sent, left;
    } cases[] = {{200, 1, 0}, {500, 0, 1}, {400, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TempDir temp;
        LoopbackServer server;
        server.server.Post("/api/v9/app-errors", [&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            auto until = std::chrono::steady_clock::now() + 10s;
            response.set_chunked_content_provider("text/plain", [until](size_t, httplib::DataSink& sink) {
                static const std::string block(65536, 'x');
                if (std::chrono::steady_clock::now() > until)
                    sink.done();
                return sink.write(block.data(), block.size());
            });
        });
        server.start();
        auto reporter = new_reporter(temp.path(), server.origin(), "3.0.0");
        ASSERT_TRUE(write_report(*reporter, "error", "a", "details"));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(send_reports(*reporter), c.sent);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(list_reports(*reporter).size(), c.left);
    }
}

TEST_F(ReportSenderTest, NoServerKeepsEveryReport) {
    write_reports({"a", "b"});
    m_server.stop();
    EXPECT_EQ(send_reports(*m_reporter), 0u);
    EXPECT_EQ(pending(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReportSenderTest, AnUnreadableReportIsSkippedAndKept) {
    write_reports({"a"});
    fs::create_directory(m_reporter->reports_dir / "0-directory.json");
    std::ofstream(m_reporter->reports_dir / "1-binary.json") << "\xff\xfe";
    write_reports({"b"});
    EXPECT_EQ(send_reports(*m_reporter), 2u);
    EXPECT_EQ(received(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pending(), (std::vector<std::string>{"<unreadable>", "<unreadable>"}));
}

TEST_F(ReportSenderTest, AMissingDirectoryPostsNothing) {
    EXPECT_EQ(send_reports(*m_reporter), 0u);
    EXPECT_TRUE(received().empty());
}

// Threads of this process whose kernel name is `name`.
static int threads_named(std::string_view name) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

static bool wait_until_idle(const Reporter& reporter) {
    for (int i = 0; i < 1000 && reporter.sender_running; ++i)
        std::this_thread::sleep_for(10ms);
    return !reporter.sender_running;
}

TEST_F(ReportSenderTest, QuickStartsMakeOneThreadAndALaterStartAnother) {
    write_reports({"a"});
    start_report_sender(m_reporter);
    start_report_sender(m_reporter);
    EXPECT_TRUE(m_reporter->sender_running);
    // The thread names itself once it runs; it then sleeps for 2 seconds before its pass.
    for (int i = 0; i < 100 && threads_named("error-reports") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threads_named("error-reports"), 1);
    ASSERT_TRUE(wait_until_idle(*m_reporter));
    EXPECT_EQ(received(), (std::vector<std::string>{"a"}));

    write_reports({"b"});
    start_report_sender(m_reporter);
    EXPECT_TRUE(m_reporter->sender_running);
    ASSERT_TRUE(wait_until_idle(*m_reporter));
    EXPECT_EQ(received(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(pending().empty());
}
