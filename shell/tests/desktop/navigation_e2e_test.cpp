// The main web view's navigations in the whole program: frames of other sites load inside the
// page, while the main frame's foreign navigations go to the URL opener and the page stays.
// Three loopback servers stand for the web app, an embedded site and a third site; the stand-in
// URL opener records its runs.
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"
#include "shell/tests/harness/raw_server.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

// Served by the embedded and the third site: reports what the frame sees.
static constexpr const char* EMBED_PAGE = R"(<!doctype html><title>embed</title><script>
fetch("/report", {method: "POST", body: JSON.stringify({event: "frame",
  name: new URLSearchParams(location.search).get("name"), href: location.href,
  ipc: typeof window.ipc, desktop: typeof window.TarnwickDesktop})});
</script>)";

static std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Navigation : public ::testing::Test {
  protected:
    void SetUp() override {
        for (FakeServer* site : {&embedded, &third})
            site->set_file("/embed", EMBED_PAGE);
    }
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    // A page with EMBEDDED and THIRD standing for those sites' origins.
    std::string with_origins(const std::string& page) const {
        return replace_all(replace_all(page, "EMBEDDED", embedded.origin()), "THIRD", third.origin());
    }

    void start(const std::string& app_page) {
        app.set_file("/app", with_origins(app_page));
        program = std::make_unique<Program>(home, std::vector<std::string>{});
    }

    static std::optional<nlohmann::json> frame_report(const FakeServer& site, const std::string& name) {
        auto request = site.wait_for([&](const RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            return r.path == "/report" && body.is_object() && body.value("name", "") == name;
        });
        if (!request)
            return std::nullopt;
        return nlohmann::json::parse(request->body);
    }

    size_t app_loads() const {
        return app.count([](const RecordedRequest& r) { return r.method == "GET" && r.path == "/app"; });
    }

    FakeServer app, embedded, third;
    ProgramHome home{app.origin()};
    std::unique_ptr<Program> program;
};

TEST_F(Navigation, ForeignFramesLoadInsideThePageAndOpenNothing) {
    embedded.set_file("/move", with_origins("<script>location.href = 'THIRD/embed?name=moved';</script>"));
    embedded.set_redirect("/hop", third.origin() + "/embed?name=hopped");
    start(R"(<!doctype html><title>Frames</title>
<iframe src="EMBEDDED/embed?name=plain"></iframe>
<iframe src="EMBEDDED/move"></iframe>
<iframe src="EMBEDDED/hop"></iframe>
<script>
setTimeout(() => {
  const frame = document.createElement("iframe");
  frame.src = "EMBEDDED/embed?name=lazy";
  document.body.appendChild(frame);
}, 300);
</script>)");

    struct Case {
        const FakeServer& site;
        std::string name;
    };
    for (const Case& expected :
         {Case{embedded, "plain"}, Case{embedded, "lazy"}, Case{third, "moved"}, Case{third, "hopped"}}) {
        SCOPED_TRACE(expected.name);
        auto report = frame_report(expected.site, expected.name);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["href"], expected.site.origin() + "/embed?name=" + expected.name);
        EXPECT_EQ((*report)["ipc"], "undefined");
        EXPECT_EQ((*report)["desktop"], "undefined");
    }
    std::this_thread::sleep_for(1s); // time for a late hand-over to the opener
    EXPECT_EQ(home.opened(), "");
    EXPECT_EQ(app_loads(), 1u);
    EXPECT_TRUE(x11::is_visible("Frames"));
}

TEST_F(Navigation, MainFrameForeignNavigationsOpenTheBrowserOnceAndThePageStays) {
    app.set_redirect("/app/away", third.origin() + "/landing?via=redirect");
    // A frame whose link targets the top frame, followed by script when the page asks: with no
    // user gesture the engine makes it a new-window request of the frame, which opens nothing.
    embedded.set_file("/top-link",
                      with_origins(R"(<a id="top" target="_top" href="THIRD/landing?via=frame-link">x</a>
<script>addEventListener("message", () => document.getElementById("top").click());</script>)"));
    // Each step starts a navigation of the main frame; the page goes on to the next one only if
    // its document is still the one shown.
    start(R"(<!doctype html><title>Away</title>
<iframe src="EMBEDDED/top-link"></iframe>
<script>
const report = (event, data) =>
  fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event}, data))});
const steps = [
  () => {
    const link = document.createElement("a");
    link.href = "THIRD/landing?via=link";
    document.body.appendChild(link);
    link.click();
  },
  () => { location.href = "THIRD/landing?via=location"; },
  () => { location.href = "/app/away"; },
  () => { frames[0].postMessage("go", "*"); },
  () => { location.href = "mailto:someone@example.com"; },
];
let step = 0;
const next = () => {
  if (step === steps.length) return report("done", {href: location.href});
  steps[step++]();
  setTimeout(next, 1000);
};
addEventListener("load", () => setTimeout(next, 200));
</script>)");

    auto done = app.wait_for_report("done", 30s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["href"], app.origin() + "/app");
    std::string expected = third.origin() + "/landing?via=link\n" + third.origin() +
                           "/landing?via=location\n" + third.origin() + "/landing?via=redirect\n" +
                           "mailto:someone@example.com\n";
    EXPECT_TRUE(eventually([&] { return home.opened() == expected; }, 5s)) << home.opened();
    EXPECT_EQ(third.count([](const RecordedRequest& r) { return r.query == "via=frame-link"; }), 0u);
    EXPECT_EQ(app_loads(), 1u);
    // The redirect is refused before its target is asked for.
    EXPECT_EQ(third.count([](const RecordedRequest& r) { return r.query == "via=redirect"; }), 0u);
}

// A foreign frame without a gesture: neither the browser nor the main view, however often it asks,
// by new windows or by moving the top frame.
TEST_F(Navigation, ForeignFrameWithoutAGestureOpensNothing) {
    embedded.set_file("/flood", replace_all(R"(<script>
for (let i = 0; i < 200; ++i)
  window.open(["http://elsewhere.example/" + i, "mailto:x" + i + "@example.com",
               "APP/channels/" + i][i % 3]);
const tops = ["http://elsewhere.example/top", "APP/channels/top"];
const next = () => {
  if (tops.length) {
    try { top.location = tops.shift(); } catch (e) {}
    setTimeout(next, 300);
    return;
  }
  fetch("/report", {method: "POST", body: JSON.stringify({event: "flooded"})});
};
next();
</script>)", "APP", app.origin()));
    start(R"(<!doctype html><title>Flood</title><iframe src="EMBEDDED/flood"></iframe>)");
    ASSERT_TRUE(embedded.wait_for_report("flooded", 20s));
    std::this_thread::sleep_for(1s); // time for a late hand-over to the opener or a load
    EXPECT_EQ(home.opened(), "");
    EXPECT_EQ(app_loads(), 1u);
    EXPECT_EQ(app.count([](const RecordedRequest& r) { return r.path.starts_with("/channels/"); }), 0u);
    EXPECT_TRUE(x11::is_visible("Flood"));
}

// A real click, through the X server, on a link of a foreign frame: one opener run, however many
// windows the click's handler asks for besides.
TEST_F(Navigation, ForeignFrameClickOpensTheBrowserOnce) {
    embedded.set_file("/link", with_origins(R"(<!doctype html><style>body { margin: 0 }
a { display: block; width: 100vw; height: 100vh }</style>
<a id="go" target="_blank" href="THIRD/landing?via=click">go</a>
<script>
document.getElementById("go").addEventListener("click", () => {
  for (let i = 0; i < 5; ++i) window.open("THIRD/landing?via=extra" + i);
});
fetch("/report", {method: "POST", body: JSON.stringify({event: "ready"})});
</script>)"));
    start(R"(<!doctype html><title>Click</title><style>body { margin: 0 }
iframe { border: 0; width: 400px; height: 300px }</style><iframe src="EMBEDDED/link"></iframe>)");
    auto window = x11::wait_for_window("Click");
    ASSERT_TRUE(window);
    ASSERT_TRUE(embedded.wait_for_report("ready", 20s));
    x11::click(*window, 200, 150);
    EXPECT_TRUE(eventually([&] { return !home.opened().empty(); }, 5s));
    std::this_thread::sleep_for(1s); // time for a second run
    // Whichever the engine hands over first, the link's own or one of the handler's.
    std::string opened = home.opened();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
    EXPECT_TRUE(opened.starts_with(third.origin() + "/landing?via=")) << opened;
    EXPECT_EQ(app_loads(), 1u);
}

// A main-page link to a server that takes the connection and never answers: the browser opens
// at once and the server never sees the request.
TEST_F(Navigation, MainFrameLinkOpensTheBrowserBeforeAnyRequest) {
    RawServer silent;
    start(replace_all(R"(<!doctype html><title>Silent</title><a id="away" href="SILENT/landing">away</a>
<script>addEventListener("load", () => setTimeout(() => {
  fetch("/report", {method: "POST", body: JSON.stringify({event: "clicking"})})
    .then(() => document.getElementById("away").click());
}, 200));</script>)",
                      "SILENT", silent.origin()));
    ASSERT_TRUE(app.wait_for_report("clicking", 20s));
    auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !home.opened().empty(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 1s);
    EXPECT_EQ(home.opened(), silent.origin() + "/landing\n");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(silent.request_lines().empty());
    EXPECT_TRUE(x11::is_visible("Silent"));
}

// The app page's window.open of routes that the URL rules accept, stray "%" and a non-UTF-8
// escape among them: each loads, and nothing counts as an error.
TEST_F(Navigation, AppWindowOpenLoadsEveryRouteTheRulesAccept) {
    const std::string chain = R"(<!doctype html><title>Route</title><script>
fetch("/report", {method: "POST", body: JSON.stringify({event: "route", href: location.href})});
const next = {"/app": "/channels/%40me", "/channels/%40me": "/channels/%40me?q=100%",
              "/channels/%40me?q=100%": "/app?q=%FF"}[location.pathname + location.search];
if (next) setTimeout(() => window.open(next), 200);
</script>)";
    app.set_file("/channels/@me", chain);
    start(chain);
    for (const char* route : {"/channels/%40me", "/channels/%40me?q=100%", "/app?q=%FF"}) {
        SCOPED_TRACE(route);
        EXPECT_TRUE(app.wait_for([&](const RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            return r.path == "/report" && body.is_object() && body.value("href", "") == app.origin() + route;
        }));
    }
    std::this_thread::sleep_for(500ms);
    std::string reports;
    EXPECT_EQ(app.count([&](const RecordedRequest& r) {
        if (r.path != "/api/v9/app-errors")
            return false;
        reports += r.body + "\n";
        return true;
    }),
              0u)
        << reports;
    EXPECT_EQ(program->log().find("ERROR"), std::string::npos);
    EXPECT_EQ(home.opened(), "");
}

// A foreign frame's download goes ahead only on a real click.
TEST_F(Navigation, ForeignFrameDownloadsOnlyOnAClick) {
    for (const char* name : {"unasked.bin", "clicked.bin"})
        embedded.set_file(std::string("/") + name, "data", "application/octet-stream",
                          {{"Content-Disposition", std::string("attachment; filename=\"") + name + "\""}});
    embedded.set_file("/files", R"(<!doctype html><style>body { margin: 0 }
a { display: block; width: 100vw; height: 100vh }</style><a href="/clicked.bin">get</a>
<iframe src="/unasked-frame" hidden></iframe>
<script>fetch("/report", {method: "POST", body: JSON.stringify({event: "ready"})});</script>)");
    embedded.set_file("/unasked-frame", R"(<script>location.href = "/unasked.bin";</script>)");
    start(R"(<!doctype html><title>Files</title><style>body { margin: 0 }
iframe { border: 0; width: 400px; height: 300px }</style><iframe src="EMBEDDED/files"></iframe>)");
    auto window = x11::wait_for_window("Files");
    ASSERT_TRUE(window);
    ASSERT_TRUE(embedded.wait_for_report("ready", 20s));
    ASSERT_TRUE(embedded.wait_for_path("GET", "/unasked.bin"));
    x11::click(*window, 200, 150);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(home.downloads() / "clicked.bin"); }, 10s));
    EXPECT_FALSE(std::filesystem::exists(home.downloads() / "unasked.bin"));
}
