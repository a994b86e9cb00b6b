// The end of a web process in the whole program: the test kills (SIGKILL, as a crash ends it) the
// web process behind the main window, the screen share picker or the updater window, found among
// the program's own child processes, and sees each come back or close as the user would have
// closed it.
#include "picker_steps.h"
#include "program_tray.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <set>

using namespace tarnwick::testing;
using namespace std::chrono_literals;
namespace test = tarnwick::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
static constexpr const char* UPDATER_TITLE = "Tarnwick Updater";
static constexpr const char* CHECK_ITEM = "Check for updates…";
// An app page other than the start URL, which the start page goes to as the app does, without a
// load; the test page is served there.
static constexpr const char* APP_PAGE = "/channels/7/8";
static constexpr const char* START_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head><body><script>
history.pushState({}, "", "/channels/7/8");
fetch("/report", {method: "POST", body: JSON.stringify({event: "loaded", href: location.href})});
</script></body></html>)";

static pid_t parent_of(pid_t pid) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, the last ')' ends it.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// The live web processes below `root`: the engine starts one for each web view.
static std::set<pid_t> web_processes(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            children.emplace(parent_of(std::stoi(name)), std::stoi(name));
    }
    std::vector<pid_t> tree{root};
    std::set<pid_t> found;
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) {
            tree.push_back(it->second);
            // A process that ended and waits to be reaped has no command line.
            if (read_file("/proc/" + std::to_string(it->second) + "/cmdline").find("WebKitWebProcess") !=
                std::string::npos)
                found.insert(it->second);
        }
    }
    return found;
}

// The one web process below `root` that is not in `known`, once there is exactly one.
static std::optional<pid_t> new_web_process(pid_t root, const std::set<pid_t>& known,
                                            std::chrono::milliseconds timeout = 10s) {
    std::optional<pid_t> found;
    eventually(
        [&] {
            std::vector<pid_t> fresh;
            std::ranges::set_difference(web_processes(root), known, std::back_inserter(fresh));
            found = fresh.size() == 1 ? std::optional(fresh.front()) : std::nullopt;
            return found.has_value();
        },
        timeout);
    return found;
}

class WebProcessEnd : public ::testing::Test {
  protected:
    void SetUp() override { server.set_file("/app", START_PAGE, "text/html; charset=utf-8"); }
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program output\n%s\n--- log file\n%s\n", program->log().c_str(),
                         log_file().c_str());
    }

    std::string start() {
        program = std::make_unique<Program>(home, std::vector<std::string>{});
        return wait_for_main_window();
    }
    std::string wait_for_main_window() {
        auto window = x11::wait_for_window(PAGE_TITLE);
        EXPECT_TRUE(window);
        EXPECT_TRUE(loaded_since(program->started_at));
        return window.value_or("");
    }

    // SIGKILL for a web process of the program this test started, and nothing else.
    void kill_web_process(pid_t pid) {
        ASSERT_TRUE(web_processes(program->pid()).contains(pid)) << pid << " is no web process of ours";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        killed.insert(pid);
    }

    // The page reported itself loaded after `since`.
    bool loaded_since(Clock::time_point since, std::chrono::milliseconds timeout = 20s) const {
        return server
            .wait_for(
                [&](const RecordedRequest& r) {
                    auto body = json::parse(r.body, nullptr, false);
                    return r.at > since && r.path == "/report" && body.is_object() &&
                           body.value("event", "") == "loaded";
                },
                timeout)
            .has_value();
    }
    std::optional<RecordedRequest> page_request_since(Clock::time_point since,
                                                      std::chrono::milliseconds timeout) const {
        return server.wait_for(
            [&](const RecordedRequest& r) { return r.at > since && r.method == "GET" && r.path == APP_PAGE; },
            timeout);
    }

    std::string log_file() const { return read_file(home.cache_dir() / "tarnwick.log"); }
    size_t log_count(const std::string& text) const { return occurrences(log_file(), text); }
    bool reported(const std::string& message) const {
        return server
            .wait_for(
                [&](const RecordedRequest& r) {
                    return r.path == "/api/v9/app-errors" && r.body.find(message) != std::string::npos;
                },
                20s)
            .has_value();
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> program;
    std::set<pid_t> killed;
};

TEST_F(WebProcessEnd, TheMainPageComesBackAndItsTitleBarWorksAgain) {
    std::string window = start();
    ASSERT_FALSE(window.empty());
    auto main = new_web_process(program->pid(), {});
    ASSERT_TRUE(main) << "no one web process of the main window";

    auto ended = Clock::now();
    kill_web_process(*main);
    ASSERT_TRUE(page_request_since(ended, 3s)) << "the page it showed wasn't asked for again within 3 s";
    ASSERT_TRUE(loaded_since(ended)) << "the page didn't run again";
    EXPECT_EQ(log_count("ERROR tarnwick_native: the main window's web process crashed\n"), 1u);
    EXPECT_EQ(log_count("ERROR "), 1u) << "no other error";
    EXPECT_EQ(server.count([](const RecordedRequest& r) { return r.path == "/app"; }), 1u)
        << "the address it showed, not the start URL";
    EXPECT_TRUE(reported("the main window's web process crashed"));

    // The bridge is back in the new page: its title bar's close button quits.
    EXPECT_TRUE(eventually(
        [&] {
            x11::click(window, x11::geometry(window).width - 23, 16);
            return program->wait_exit(2s).has_value();
        },
        15s));
    EXPECT_EQ(program->wait_exit(), 0);
}

// A page that ends at every load: at once the first time, then after 1, 2, 4 and 8 s.
TEST_F(WebProcessEnd, FiveEndsInARowAreReloadedWithAGrowingPause) {
    start();
    const std::chrono::milliseconds pauses[] = {0s, 1s, 2s, 4s, 8s};
    std::vector<Clock::time_point> ends, reloads;
    for (auto pause : pauses) {
        auto pid = new_web_process(program->pid(), killed);
        ASSERT_TRUE(pid) << "no new web process after end " << ends.size();
        ends.push_back(Clock::now());
        kill_web_process(*pid);
        auto reload = page_request_since(ends.back(), pause + 5s);
        ASSERT_TRUE(reload) << "end " << ends.size() << " wasn't reloaded";
        reloads.push_back(reload->at);
        ASSERT_TRUE(loaded_since(reload->at - 1ms)) << "end " << ends.size();
    }
    EXPECT_LE(ends.back() - ends.front(), 20s);
    for (size_t i = 0; i < ends.size(); ++i) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(reloads[i] - ends[i]);
        EXPECT_GE(waited, pauses[i]) << "end " << i + 1;
        EXPECT_LE(waited, pauses[i] + 3s) << "end " << i + 1;
    }
    // Nothing more comes of them.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(
        server.count([&](const RecordedRequest& r) { return r.path == APP_PAGE && r.at > ends.front(); }),
        5u);
    EXPECT_EQ(log_count("ERROR tarnwick_native: the main window's web process crashed\n"), 5u);
    EXPECT_TRUE(program->running());
}

// While the server can't be reached, the offline page is what comes back, not the start URL, and
// its "Try again now" probes again.
TEST_F(WebProcessEnd, TheOfflinePageComesBackWhileTheServerIsAway) {
    server.set_ping_status(503);
    program = std::make_unique<Program>(home, std::vector<std::string>{});
    ASSERT_TRUE(server.wait_for_path("GET", "/api/ping")) << "no probe";
    auto window = x11::wait_for_window("Tarnwick");
    ASSERT_TRUE(window);
    auto pings_since = [&](Clock::time_point since) {
        return server.count([&](const RecordedRequest& r) { return r.path == "/api/ping" && r.at > since; });
    };
    // The automatic retry waits 15 s: a probe sooner is the button's, so the offline page runs.
    auto retry_probes = [&] {
        return eventually(
            [&] {
                auto clicked = Clock::now();
                auto size = x11::geometry(*window);
                x11::click(*window, size.width / 2, size.height / 2 + 34);
                return eventually([&] { return pings_since(clicked) > 0; }, 1s);
            },
            10s);
    };
    ASSERT_TRUE(retry_probes()) << "no offline page";
    auto main = new_web_process(program->pid(), {});
    ASSERT_TRUE(main);

    auto ended = Clock::now();
    kill_web_process(*main);
    ASSERT_TRUE(eventually([&] { return log_count("showing the offline page again in 0 ms") == 1; }, 3s));
    EXPECT_TRUE(retry_probes()) << "the offline page doesn't run again";
    EXPECT_EQ(server.count([&](const RecordedRequest& r) { return r.path == "/app" && r.at > ended; }), 0u);
    EXPECT_EQ(log_count("ERROR tarnwick_native: the main window's web process crashed\n"), 1u);
}

// A click in the page asks to share; the page reports how its request ended.
static constexpr const char* SHARE_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0"><button id="go" style="position:fixed;inset:0;width:100%;height:100%">share</button>
<script>
const report = (event, data) => fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event}, data))});
let asked = 0;
document.getElementById("go").onclick = () => {
  const n = ++asked;
  navigator.mediaDevices.getDisplayMedia({video: true}).then(
    (stream) => { stream.getTracks().forEach((t) => t.stop()); report("shared", {n}); },
    (e) => report("refused", {n, name: e.name}));
};
report("loaded", {href: location.href});
</script></body></html>)";

TEST_F(WebProcessEnd, ThePickerClosesAndItsRequestIsCancelled) {
    server.set_file("/app", SHARE_PAGE, "text/html; charset=utf-8");
    std::string main = start();
    ASSERT_FALSE(main.empty());
    std::this_thread::sleep_for(300ms); // the first paint, so the click lands in the page
    auto main_process = new_web_process(program->pid(), {});
    ASSERT_TRUE(main_process);
    auto listings = [this] { return log_count("capture sources in"); };
    auto picker = ask_to_share(main, listings);
    ASSERT_TRUE(picker) << "no picker window";
    auto picker_process = new_web_process(program->pid(), {*main_process});
    ASSERT_TRUE(picker_process) << "no one web process of the picker";

    kill_web_process(*picker_process);
    EXPECT_TRUE(eventually([&] { return !x11::is_viewable(*picker); }, 3s)) << "the picker stayed";
    auto refused = server.wait_for_report("refused", 5s);
    ASSERT_TRUE(refused) << "the page's request didn't end";
    EXPECT_EQ((*refused)["n"], 1);
    EXPECT_EQ((*refused)["name"], "NotAllowedError") << "a cancel";
    EXPECT_EQ(log_count("ERROR tarnwick_native: the screen share picker's web process crashed\n"), 1u);
    EXPECT_TRUE(web_processes(program->pid()).contains(*main_process)) << "the main page's process went too";
    EXPECT_TRUE(reported("the screen share picker's web process crashed"));

    // The request is over: the next one opens a picker again instead of being busy.
    EXPECT_TRUE(ask_to_share(main, listings)) << "no second picker";
}

class WebProcessEndWithTray : public WebProcessEnd {
  protected:
    test::PrivateBus bus{home.root()};
    test::StatusNotifierWatcher watcher;
    test::Panel panel{bus.address()};
};

TEST_F(WebProcessEndWithTray, TheUpdaterWindowClosesAndOpensAgain) {
    // A check that fails keeps the window open on its error until the user acts.
    server.set_failure("/download/latest-native.yml", 500);
    auto started = test::start_with_tray(home, panel);
    program = std::move(started.program);
    ASSERT_FALSE(wait_for_main_window().empty());
    ASSERT_TRUE(server.wait_for_path("GET", "/download/latest-native.yml")) << "the automatic check";
    auto main_process = new_web_process(program->pid(), {});
    ASSERT_TRUE(main_process);

    ASSERT_EQ(panel.click(started.item, CHECK_ITEM), "");
    auto window = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(window);
    auto updater_process = new_web_process(program->pid(), {*main_process});
    ASSERT_TRUE(updater_process) << "no one web process of the updater window";
    kill_web_process(*updater_process);
    EXPECT_TRUE(eventually([&] { return !x11::is_viewable(*window); }, 3s)) << "the updater window stayed";
    EXPECT_EQ(log_count("ERROR tarnwick_native: the updater window's web process crashed\n"), 1u);
    EXPECT_TRUE(web_processes(program->pid()).contains(*main_process)) << "the main page's process went too";

    ASSERT_EQ(panel.click(started.item, CHECK_ITEM), "");
    auto again = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(again) << "the updater window didn't open again";
    EXPECT_TRUE(new_web_process(program->pid(), {*main_process})) << "the new window's page runs";
}
