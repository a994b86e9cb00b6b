/*
 * Tests the panic hook by crashing forked children, so only the child dies. Each child installs
 * install_panic_hook with a reporter whose cache is a temporary directory and whose endpoint is a
 * closed port, then panics or throws. The parent checks that the child died of SIGABRT, then looks
 * at what the crash left. That is one of three things: the report read back through a fresh
 * reporter on the same cache, a byte that an earlier hook wrote to a pipe, or the text written to
 * standard error.
 */
#include "core/panic.h"
#include "core/redact.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"
#include "core/thread.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick::core;

// __LINE__ + 2 is the line of the panic call below, so the reported location is checked exactly;
// putting any line between them breaks the expectation.
static constexpr unsigned PANIC_LINE = __LINE__ + 2;
[[noreturn]] static void panic_here() {
    panic("screen went away");
}

// Runs `body` on a thread named `thread_name` in a child process with the panic hook installed
// on a reporter in `cache`; returns the child's wait status.
static int run_crashing_child(const std::filesystem::path& cache, const std::string& thread_name,
                              std::function<void()> body) {
    pid_t child = ::fork();
    if (child == 0) {
        // The endpoint is a closed port: the sender started by the hook finds no server.
        install_panic_hook(new_reporter(cache, "http://127.0.0.1:9", "3.0.0"));
        // If the thread can't be spawned the child exits 0, and the parent's WIFSIGNALED assertion
        // fails.
        auto thread = spawn_thread(thread_name, std::move(body));
        if (thread)
            thread->join();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(Panic, ACrashOnANamedThreadLeavesOneCrashReport) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string message;
        std::string location;
    };
    // A panic reports its file and line, while an uncaught exception has no location and reports
    // "?:0".
    const Case cases[] = {
        {"panic", [] { panic_here(); }, "Native app panicked: screen went away",
         fmt::format("{}:{}", __FILE__, PANIC_LINE)},
        {"uncaught exception", [] { throw std::runtime_error("bad frame size"); },
         "Native app panicked: bad frame size", "?:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        int status = run_crashing_child(cache.path(), "capture-encode-worker", c.body);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        // A new reporter on the same cache lists the report the dead child wrote.
        auto reporter = new_reporter(cache.path(), "http://127.0.0.1:9", "3.0.0");
        auto reports = list_reports(*reporter);
        ASSERT_EQ(reports.size(), 1u);
        auto report = nlohmann::json::parse(*read_text_file(reports[0]));
        EXPECT_EQ(report["level"], "crash");
        EXPECT_EQ(report["message"], c.message);
        // The full thread name, past the kernel's 15 bytes.
        std::string head = redact(fmt::format("At: {}\nThread: capture-encode-worker\n\n", c.location));
        std::string details = report["details"];
        ASSERT_TRUE(details.starts_with(head)) << details;
        auto backtrace = details.substr(head.size());
        // The details must show at least three numbered backtrace frames.
        EXPECT_TRUE(std::regex_search(backtrace, std::regex("^   0: .+\n   1: .+\n   2: .+\n"))) << backtrace;
    }
}

TEST(Panic, TheHookRunsBeforeTheOneItReplaces) {
    TempDir cache;
    int order[2];
    ASSERT_EQ(::pipe(order), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // This hook is set first and is then replaced by install_panic_hook; it writes 'y' only if
        // the report is already listed and the message is "late".
        set_panic_hook([&](const PanicInfo& info) {
            // The report is on disk by the time the earlier hook runs.
            auto reporter = new_reporter(cache.path(), "http://127.0.0.1:9", "3.0.0");
            char seen = list_reports(*reporter).size() == 1 && info.message == "late" ? 'y' : 'n';
            (void)!::write(order[1], &seen, 1);
        });
        install_panic_hook(new_reporter(cache.path(), "http://127.0.0.1:9", "3.0.0"));
        panic("late");
    }
    ::close(order[1]);
    char seen = 0;
    // The parent closed its write end, so if the child dies without writing, read returns 0 and
    // the test fails instead of blocking.
    EXPECT_EQ(::read(order[0], &seen, 1), 1);
    EXPECT_EQ(seen, 'y');
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

// A crash report that can't be written is told on standard error, before the usual panic text.
TEST(Panic, ACrashReportThatCantBeWrittenIsTold) {
    TempDir dir;
    const auto cache = dir.path() / "cache";
    // A file at the cache path makes creating cache/error-reports fail with "Not a directory".
    ASSERT_TRUE(write_file(cache, "a file where the folder should be"));
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        install_panic_hook(new_reporter(cache, "http://127.0.0.1:9", "3.0.0"));
        panic("no room");
    }
    ::close(err[1]);
    std::string told;
    char buffer[4096];
    // The loop reads until end of file, which comes when the dying child's copy of the write end
    // closes.
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<size_t>(got));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_TRUE(told.starts_with("tarnwick: couldn't write the crash report: cannot create " +
                                 (cache / "error-reports").string() +
                                 ": Not a directory\nthread 'main' panicked"))
        << told;
}
