// The web view layer in the real engine: window.ipc.postMessage reaches the handler from the top
// document only, a local window's web view stays on its own document, and work deferred to the
// first load runs once.
#include "shell/main_window/web_policies.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::shell;
using namespace std::chrono_literals;

// An empty type that instantiates the event loop template; it carries no data.
struct Nothing {};

// Each test gets its own event loop, one window and one web context whose data lives under the
// fake home, and builds its views in that window with make_view.
class WebViewLayer : public ::testing::Test {
  protected:
    // The order matters: the window is created from the loop, and a fatal failure here skips the
    // test body, so no test runs without all three.
    void SetUp() override {
        auto created = window::EventLoop<Nothing>::create();
        ASSERT_TRUE(created) << created.error().message;
        loop = std::move(*created);
        auto made = window::Window::create(*loop, window::WindowAttributes{.title = "web view test"});
        ASSERT_TRUE(made);
        window = std::move(*made);
        auto context_made = webview::WebContext::create(home.root() / "webview");
        ASSERT_TRUE(context_made);
        // The context is shared, so every view made by make_view uses the same one.
        context = *context_made;
    }

    // A failed create records a non-fatal failure and gives nullptr, so callers must ASSERT_TRUE
    // on the result before using it.
    std::unique_ptr<webview::WebView> make_view(webview::WebViewHandlers handlers) {
        webview::WebViewOptions options;
        options.handlers = std::move(handlers);
        auto view = webview::WebView::create(window->default_vbox(), context, std::move(options));
        EXPECT_TRUE(view) << view.error().message;
        return view ? std::move(*view) : nullptr;
    }

    // Runs the main context until `done` holds or the time is up.
    template <typename Predicate> bool spin_until(Predicate done, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each pass dispatches at most one pending source without blocking; when nothing was
        // dispatched it sleeps 5 ms rather than spinning. With a predicate that never holds, such
        // as the one used after the checks, this just pumps events for the whole timeout and gives
        // false.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(5ms), true);
        // done() is checked once more, so a condition met right at the deadline still counts.
        return done();
    }

    // Declaration order matters: home is built from server.origin(), and the window and loop are
    // destroyed before the home and server they depend on.
    tarnwick::testing::FakeServer server;
    tarnwick::testing::ProgramHome home{server.origin()};
    std::unique_ptr<window::EventLoop<Nothing>> loop;
    std::unique_ptr<window::Window> window;
    std::shared_ptr<webview::WebContext> context;
};

TEST_F(WebViewLayer, IpcReachesTheHandlerFromTheTopDocumentOnly) {
    // A same-origin and a cross-origin frame ("localhost" is another host than 127.0.0.1).
    std::string port = server.origin().substr(server.origin().rfind(':') + 1);
    // Each frame reports whether it can see window.ipc or the message handlers, tries to post
    // anyway, and the localhost one also tries an event on the top document.
    std::string frame = R"(<script>
      fetch("/report", {method: "POST", body: JSON.stringify({event: "frame-" + location.hostname,
            ipc: typeof window.ipc, handlers: typeof (window.webkit && window.webkit.messageHandlers)})});
      try { window.ipc.postMessage("from a frame"); } catch (e) {}
      // A same-origin frame can script the top document anyway; a foreign one must get nowhere.
      if (location.hostname === "localhost")
        try { top.document.dispatchEvent(new CustomEvent("tarnwick-ipc", {detail: "from a frame"})); } catch (e) {}
    </script>)";
    server.set_file("/frame", frame);
    // The same frame is embedded twice, once from this origin and once from localhost, then the
    // top document posts a string and a number.
    server.set_file("/top", "<iframe src=\"/frame\"></iframe><iframe src=\"http://localhost:" + port +
                                "/frame\"></iframe><script>window.ipc.postMessage('from the top');"
                                "window.ipc.postMessage(42);</script>");
    std::vector<std::pair<std::string, std::string>> messages;
    webview::WebViewHandlers handlers;
    // Records each message with the URL of the document it came from.
    handlers.ipc = [&](std::string message, std::string url) { messages.emplace_back(message, url); };
    auto view = make_view(std::move(handlers));
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->load_url(server.origin() + "/top"));
    ASSERT_TRUE(spin_until([&] { return messages.size() >= 2; }));
    // The top page sends no report, so the two reports counted here come from the two frames.
    bool frames_reported = spin_until([&] {
        return server.count(
                   [](const tarnwick::testing::RecordedRequest& r) { return r.path == "/report"; }) >= 2;
    });
    ASSERT_TRUE(frames_reported);
    // Pumps events for 500 ms so a frame message that arrives after the top's two would still be
    // caught.
    spin_until([] { return false; }, 500ms); // give a late frame message time to arrive

    // Only the top's two messages, in order; the number 42 reaches the handler as the text "42".
    EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{
                            {"from the top", server.origin() + "/top"}, {"42", server.origin() + "/top"}}));
    for (const char* host : {"frame-127.0.0.1", "frame-localhost"}) {
        auto report = server.wait_for_report(host, 1s);
        ASSERT_TRUE(report) << host;
        EXPECT_EQ((*report)["ipc"], "undefined") << host;
        EXPECT_EQ((*report)["handlers"], "undefined") << host;
    }
}

TEST_F(WebViewLayer, LocalWindowStaysOnItsOwnDocument) {
    std::vector<std::string> messages;
    // The page navigates itself to /app after 50 ms; if that were allowed, the message posted at
    // 600 ms would never come from this document.
    auto view = make_view(local_webview_handlers([&](std::string message) { messages.push_back(message); }));
    ASSERT_TRUE(view);
    view->load_html("<title>picker</title><script>window.ipc.postMessage('ready');"
                    "setTimeout(() => { location.href = '" +
                        server.origin() +
                        "/app'; }, 50);"
                        "setTimeout(() => window.ipc.postMessage('still here'), 600);</script>",
                    "about:blank");
    ASSERT_TRUE(spin_until([&] { return messages.size() >= 2; }));
    EXPECT_EQ(messages, (std::vector<std::string>{"ready", "still here"}));
    // The server never saw /app, so the navigation was stopped before any request went out.
    EXPECT_EQ(server.count([](const tarnwick::testing::RecordedRequest& r) { return r.path == "/app"; }), 0u);
}

// Start-up defers work to the first load; it must run exactly once, and even with no load at all.
TEST_F(WebViewLayer, AfterFirstLoadRunsOnceOnTheFirstLoadOrAtTheBound) {
    auto loading = make_view({});
    auto idle = make_view({});
    ASSERT_TRUE(loading && idle);
    int after_load = 0, after_bound = 0;
    // A 20 s bound on the loading view, so its callback can only come from the load; the idle view
    // gets a 300 ms bound and never loads.
    loading->after_first_load([&] { ++after_load; }, 20s);
    idle->after_first_load([&] { ++after_bound; }, 300ms);
    loading->load_url(server.origin() + "/app?scenario=none");
    ASSERT_TRUE(spin_until([&] { return after_load == 1; }));
    // A second load must not run the callback again.
    loading->load_url(server.origin() + "/channels/1/2?scenario=none");
    ASSERT_TRUE(spin_until([&] { return loading->url().find("/channels/") != std::string::npos; }));
    // With no load at all, the idle view's callback still runs once its bound passes.
    ASSERT_TRUE(spin_until([&] { return after_bound == 1; }, 5s));
    // 500 ms more so that a repeated call would show in the counts below.
    spin_until([] { return false; }, 500ms);
    EXPECT_EQ(after_load, 1);
    EXPECT_EQ(after_bound, 1);
}
