// The bridge script in the real engine: a WebKitGTK web view under Xvfb loading pages from a
// loopback server whose origin is the bridge's configured origin.

#include "page_harness.h"
#include "page_server.h"
#include "shell/page/bridge.h"
#include "shell_resources.h"

#include <gtest/gtest.h>
#include <memory>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::Frames;
using test::PageHarness;

// Records each keydown with whether it was already prevented when it reached this window listener.
// The input field shows whether a key also typed text.
constexpr const char* APP_PAGE = R"(<!DOCTYPE html>
<html><head><title>app</title></head><body><input id="field">
<script>
  window.seen = [];
  window.addEventListener("keydown", (event) => seen.push({key: event.key, prevented: event.defaultPrevented}));
</script></body></html>)";

// Records what reaches the engine's media functions, below the bridge's wrappers.
constexpr const char* MEDIA_STUBS = R"(
  window.asked = [];
  window.displayOutcome = "ok";
  if (navigator.mediaDevices) {
    navigator.mediaDevices.getUserMedia = (constraints) => {
      asked.push(constraints);
      return Promise.resolve("stream");
    };
    navigator.mediaDevices.getDisplayMedia = (options) =>
      displayOutcome === "ok" ? Promise.resolve("display")
                              : Promise.reject(new DOMException("engine says no", displayOutcome));
  }
)";

// One PageServer serves the whole suite. origin and foreign point at the same port but differ in
// host, so the browser treats them as two origins.
class BridgePage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GTK must be initialised before any web view is made.
        gtk_init(nullptr, nullptr);
        server =
            std::make_unique<test::PageServer>(std::initializer_list<std::pair<const char*, const char*>>{
                {"/", APP_PAGE},
                {"/frame", "<!DOCTYPE html><iframe src=\"/child\"></iframe>"},
                {"/child", "<!DOCTYPE html><p>child</p>"},
            });
        origin = "http://127.0.0.1:" + std::to_string(server->port);
        // Same server, another origin.
        foreign = "http://localhost:" + std::to_string(server->port);
    }
    static void TearDownTestSuite() { server.reset(); }

    // The defaults give one copy of the bridge with noise suppression and the native title bar,
    // added to every frame, with the media stubs.
    struct Options {
        bool noise = true;
        bool native_title_bar = true; // the title bar's own tests are beside this file
        std::string media;
        int copies = 1;
        Frames frames = Frames::All; // the bridge must keep out of frames by itself
        bool stubs = true;
    };

    std::unique_ptr<PageHarness> open(const Options& options, const std::string& path = "/") {
        auto page = std::make_unique<PageHarness>();
        // The stubs are added before the bridge, so the bridge's wrappers sit on top of them. This
        // is why `asked` shows what passes through the wrappers.
        if (options.stubs)
            page->add_script(MEDIA_STUBS, Frames::All);
        BridgeConfig config{
            .noise = options.noise, .origin = origin, .native_title_bar = options.native_title_bar};
        auto script =
            render_bridge_script(resources::bridge_js_text(),
                                 {.media = options.media, .titlebar = resources::titlebar_js_text()}, config);
        // More than one copy adds the very same script several times, which lets a test check that
        // the bridge installs only once.
        for (int copy = 0; copy < options.copies; ++copy)
            page->add_script(script, options.frames);
        // Loads the page only after every script is registered, so the scripts apply to this load.
        page->load(origin + path);
        return page;
    }
    std::unique_ptr<PageHarness> open() { return open(Options{}); }

    static inline std::unique_ptr<test::PageServer> server;
    static inline std::string origin;
    static inline std::string foreign;
};

TEST_F(BridgePage, DesktopObjectIsFrozenAndReadOnly) {
    auto page = open();
    // The object's fields, as the rendered bridge reports them.
    EXPECT_EQ(page->value("[TarnwickDesktop.isDesktop, TarnwickDesktop.version, TarnwickDesktop.platform]"),
              R"([true,"3.0.0","linux"])");
    // Overwriting, deleting or changing the object and its hooks changes nothing. The same frozen
    // object stays, focus is still a function, extra was not added, the property is neither
    // writable nor configurable, the receive hook survives, and the installed marker stays true
    // without being an enumerable key of window.
    EXPECT_EQ(page->value(R"((() => {
        const before = window.TarnwickDesktop;
        window.TarnwickDesktop = {};
        delete window.TarnwickDesktop;
        before.focus = null;
        before.extra = 1;
        window.__tarnwickDesktopReceive = null;
        window.__tarnwickDesktopInstalled = false;
        const d = Object.getOwnPropertyDescriptor(window, "TarnwickDesktop");
        return [window.TarnwickDesktop === before, Object.isFrozen(before), typeof before.focus, "extra" in before,
                d.writable, d.configurable, typeof window.__tarnwickDesktopReceive, window.__tarnwickDesktopInstalled,
                Object.keys(window).includes("__tarnwickDesktopInstalled")];
    })())"),
              R"([true,true,"function",false,false,false,"function",true,false])");
    // In strict mode, writing to the frozen object throws a TypeError instead of failing silently.
    EXPECT_EQ(page->value("(() => { 'use strict'; try { TarnwickDesktop.isDesktop = false; return 'kept'; } "
                          "catch (e) { return e.name; } })()"),
              R"("TypeError")");

    page->run("TarnwickDesktop.focus()");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"focus"})"});
}

TEST_F(BridgePage, InstallsOnlyInTheTopFrameOfTheAppOriginOnce) {
    auto framed = open({}, "/frame");
    // On /frame the top frame gets the bridge. The child frame gets no object, no receive hook and
    // no wrapped Notification, even though the script is added to all frames.
    EXPECT_EQ(framed->value(
                  "[typeof TarnwickDesktop, typeof frames[0].TarnwickDesktop, "
                  "typeof frames[0].__tarnwickDesktopReceive, !!frames[0].Notification.__tarnwickDesktop]"),
              R"(["object","undefined","undefined",false])");

    auto page = open();
    // A page from the foreign origin gets nothing installed, neither the object, the hook nor the
    // Notification wrapper.
    page->load(foreign + "/");
    EXPECT_EQ(page->value("[typeof TarnwickDesktop, typeof __tarnwickDesktopReceive, "
                          "!!(window.Notification && Notification.__tarnwickDesktop)]"),
              R"(["undefined","undefined",false])");

    auto twice = open({.copies = 2});
    // With two copies, one listener registration asks for exactly one rpc:replay, and one ctrl+0
    // posts exactly one zoom reset.
    twice->run("TarnwickDesktop.onActivity(() => {})");
    twice->press_key(GDK_KEY_0, GDK_CONTROL_MASK);
    EXPECT_EQ(twice->take_messages(),
              (std::vector<std::string>{R"({"type":"rpc:replay"})", R"({"reset":true,"type":"zoom"})"}));
}

TEST_F(BridgePage, PushesBeforeTheBridgeExistsThrowNothing) {
    auto page = open();
    // Without a bridge on the page, the script from page_event_script must still run without
    // throwing and must evaluate to undefined.
    page->load(foreign + "/");
    auto result =
        page->run(page_event_script("activity", json{{"socketId", "rpc-1"}, {"activity", nullptr}}));
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.json, "undefined");
}

TEST_F(BridgePage, NotificationsAreGrantedAndPostedWithTheirCuts) {
    auto page = open();
    // Permission reads as granted, and the engine is never asked: permission_requests stays 0.
    EXPECT_EQ(page->value("Notification.permission"), R"("granted")");
    EXPECT_EQ(
        page->run_async("let called; const answer = await Notification.requestPermission((p) => called = p);"
                        "return [answer, called];")
            .json,
        R"(["granted","granted"])");
    EXPECT_EQ(page->permission_requests(), 0);

    page->run(R"(window.shown = []; window.n = new Notification("Hi", {body: "x"});
                 n.onshow = () => shown.push("show");)");
    auto messages = page->take_messages();
    ASSERT_EQ(messages.size(), 1u);
    auto notify = json::parse(messages[0]);
    EXPECT_TRUE(notify["id"].get<std::string>().starts_with("n")) << messages[0];
    // The message fields come in the order id, title, body, tag and type, with an empty tag when
    // none was given; the id starts with "n".
    EXPECT_EQ(messages[0],
              R"({"id":)" + notify["id"].dump() + R"(,"title":"Hi","body":"x","tag":"","type":"notify"})");
    // An onshow handler set right after construction still runs.
    EXPECT_EQ(page->value("shown"), R"(["show"])");

    // UTF-16 units; a pair at the limit is left whole out rather than split.
    page->run(
        R"(new Notification("a".repeat(199) + "\u{1F642}", {body: "b".repeat(1200), tag: "t".repeat(150)}))");
    page->run(R"(new Notification("a".repeat(300)))");
    messages = page->take_messages();
    ASSERT_EQ(messages.size(), 2u);
    // The title limit is 200 UTF-16 units. 199 a's plus an emoji (two units) would make 201, so
    // the whole pair is dropped and 199 a's remain. The body is cut to 1000, the tag to 100, and
    // 300 plain a's to 200.
    auto cut = json::parse(messages[0]);
    EXPECT_EQ(cut["title"], std::string(199, 'a'));
    EXPECT_EQ(cut["body"], std::string(1000, 'b'));
    EXPECT_EQ(cut["tag"], std::string(100, 't'));
    EXPECT_EQ(json::parse(messages[1])["title"], std::string(200, 'a'));
}

TEST_F(BridgePage, APushedClickFiresOnclickAndAsksForFocus) {
    auto page = open();
    page->run(R"(window.clicks = []; window.n = new Notification("Hi");
                 n.onclick = () => clicks.push("onclick"); n.addEventListener("click", () => clicks.push("event"));)");
    auto id = json::parse(page->take_messages().at(0))["id"];

    // A click for an unknown id is ignored, and no focus is asked for.
    page->run(page_event_script("notification", json{{"id", "n-unknown"}}));
    EXPECT_TRUE(page->take_messages().empty());

    page->run(page_event_script("notification", json{{"id", id}}));
    // The addEventListener listener runs before onclick, and the click asks for focus once.
    EXPECT_EQ(page->value("clicks"), R"(["event","onclick"])");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"focus"})"});

    // Closed notifications no longer take clicks.
    page->run("n.close()");
    // After close, a click for the same id is ignored.
    page->run(page_event_script("notification", json{{"id", id}}));
    EXPECT_TRUE(page->take_messages().empty());
}

TEST_F(BridgePage, StreamerToolsListenersGetTheLastValueAtOnce) {
    auto page = open();
    page->run("window.got = []; TarnwickDesktop.onStreamerTools((v) => got.push(v));");
    // A new listener gets the last value at once, starting from count 0 and no names, and its
    // registration asks for one tools:replay.
    EXPECT_EQ(page->value("got"), R"([{"count":0,"names":[]}])");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"tools:replay"})"});

    page->run(page_event_script("streamerTools", json{{"count", 1}, {"names", {"OBS Studio"}}}));
    page->run("window.later = []; TarnwickDesktop.onStreamerTools((v) => later.push(v));");
    // After a pushed value, the first listener has two values, and a later listener gets only the
    // newest one.
    EXPECT_EQ(json::parse(page->value("[got.length, later]")),
              json::parse(R"([2,[{"count":1,"names":["OBS Studio"]}]])"));
    page->take_messages();

    // The first call's exception reaches the caller, and no replay is asked.
    EXPECT_EQ(
        page->value("(() => { try { TarnwickDesktop.onStreamerTools(() => { throw new Error('no'); }); } "
                    "catch (e) { return e.message; } })()"),
        R"("no")");
    EXPECT_TRUE(page->take_messages().empty());
    // Arguments that are not functions are ignored, and no replay is asked for them.
    page->run("TarnwickDesktop.onStreamerTools('not a function'); TarnwickDesktop.onActivity(7);");
    EXPECT_TRUE(page->take_messages().empty());
}

TEST_F(BridgePage, ListenersRunInOrderAndAThrowingOneDoesNotStopTheRest) {
    auto page = open();
    page->run(R"(window.order = [];
                 TarnwickDesktop.onActivity((a) => order.push(1));
                 TarnwickDesktop.onActivity(() => { throw new Error("listener"); });
                 TarnwickDesktop.onActivity((a) => order.push(a.socketId));)");
    // Each registration asks for its own replay, so three listeners give three messages.
    EXPECT_EQ(page->take_messages().size(), 3u);
    page->run(page_event_script("activity", json{{"socketId", "rpc-1"}}));
    page->run(page_event_script("unknown", json{{"socketId", "rpc-2"}}));
    page->run(page_event_script("__proto__", json::object()));
    // The throwing listener does not stop the one after it. Events with an unknown name, or named
    // __proto__, reach no listener.
    EXPECT_EQ(page->value("order"), R"([1,"rpc-1"])");
}

TEST_F(BridgePage, AudioConstraintsAskForNoiseSuppressionUnlessGiven) {
    struct Case {
        const char* constraints;
        const char* reaches_the_engine;
    };
    // A plain audio:true gets ideal noise suppression and echo cancellation. Given values are kept
    // and missing ones are added after them. Constraints with no audio object, or with audio that
    // is not an object, pass through unchanged.
    const Case cases[] = {
        {"{audio: true}",
         R"({"audio":{"noiseSuppression":{"ideal":true},"echoCancellation":{"ideal":true}}})"},
        {"{audio: {noiseSuppression: false}}",
         R"({"audio":{"noiseSuppression":false,"echoCancellation":{"ideal":true}}})"},
        {"{audio: {deviceId: 'mic', echoCancellation: true}, video: true}",
         R"({"audio":{"deviceId":"mic","echoCancellation":true,"noiseSuppression":{"ideal":true}},"video":true})"},
        {"{video: true}", R"({"video":true})"},
        {"{audio: false, video: true}", R"({"audio":false,"video":true})"},
        {"{audio: 'yes'}", R"({"audio":"yes"})"},
    };
    auto page = open();
    // Marker set on the wrapped getUserMedia.
    EXPECT_EQ(page->value("navigator.mediaDevices.getUserMedia.__tarnwickAudio"), "true");
    for (const auto& c : cases) {
        auto result = page->run_async(std::string("asked = []; await navigator.mediaDevices.getUserMedia(") +
                                      c.constraints + "); return asked[0];");
        ASSERT_TRUE(result.json) << c.constraints << ": " << result.error.value_or("");
        EXPECT_EQ(json::parse(*result.json), json::parse(c.reaches_the_engine)) << c.constraints;
    }

    // With noise suppression off, audio:true reaches the engine unchanged.
    auto quiet = open({.noise = false});
    EXPECT_EQ(
        quiet->run_async("await navigator.mediaDevices.getUserMedia({audio: true}); return asked[0];").json,
        R"({"audio":true})");
}

TEST_F(BridgePage, ACancelledScreenShareIsNotAllowedError) {
    auto page = open();
    const std::string share = "try { return await navigator.mediaDevices.getDisplayMedia({video: true}); } "
                              "catch (e) { return [e.constructor.name, e.name, e.message]; }";
    page->run("displayOutcome = 'AbortError'");
    // An engine AbortError becomes NotAllowedError with the message "Permission denied". Other
    // errors pass through with their own name and message, and success returns the engine's value.
    EXPECT_EQ(page->run_async(share).json, R"(["DOMException","NotAllowedError","Permission denied"])");
    page->run("displayOutcome = 'NotFoundError'");
    EXPECT_EQ(page->run_async(share).json, R"(["DOMException","NotFoundError","engine says no"])");
    page->run("displayOutcome = 'ok'");
    EXPECT_EQ(page->run_async(share).json, R"("display")");
    EXPECT_EQ(page->value("navigator.mediaDevices.getDisplayMedia.__tarnwickDesktop"), "true");
}

TEST_F(BridgePage, ZoomAndFullScreenKeysPostAndKeepTheirDefault) {
    auto page = open();
    page->run("document.getElementById('field').focus()");
    // Ctrl+0 resets the zoom, Ctrl+= and Ctrl+Shift++ each zoom in by 0.1, Ctrl+- zooms out by
    // 0.1, and F11 asks for full screen. Each key is prevented, so the focused field gets no text.
    page->press_key(GDK_KEY_0, GDK_CONTROL_MASK);
    page->press_key(GDK_KEY_equal, GDK_CONTROL_MASK);
    page->press_key(GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    page->press_key(GDK_KEY_minus, GDK_CONTROL_MASK);
    page->press_key(GDK_KEY_F11);
    EXPECT_EQ(page->take_messages(), (std::vector<std::string>{
                                         R"({"reset":true,"type":"zoom"})",
                                         R"({"by":0.1,"type":"zoom"})",
                                         R"({"by":0.1,"type":"zoom"})",
                                         R"({"by":-0.1,"type":"zoom"})",
                                         R"({"type":"window:fullscreen"})",
                                     }));
    EXPECT_EQ(page->value("seen.map((k) => k.key + ':' + k.prevented)"),
              R"(["0:true","=:true","+:true","-:true","F11:true"])");
    EXPECT_EQ(page->value("document.getElementById('field').value"), R"("")");

    page->run("seen.length = 0");
    // A plain 0 posts nothing, is not prevented, and is typed into the field.
    page->press_key(GDK_KEY_0);
    EXPECT_TRUE(page->take_messages().empty());
    EXPECT_EQ(
        page->value("[seen.map((k) => k.key + ':' + k.prevented), document.getElementById('field').value]"),
        R"([["0:false"],"0"])");
}

TEST_F(BridgePage, TheMediaPartRunsInsideTheBridge) {
    // The media part runs in the bridge's own scope, where it sees send, a Set for
    // listeners.capture, config.origin, and devices as navigator.mediaDevices.
    auto page =
        open({.media = "window.mediaSaw = [typeof send, listeners.capture instanceof Set, config.origin, "
                       "devices === navigator.mediaDevices];"});
    EXPECT_EQ(page->value("mediaSaw"), json::array({"function", true, origin, true}).dump());
    // Without a media part the marker stays a comment and the rest still installs.
    auto plain = open();
    EXPECT_EQ(plain->value("[typeof mediaSaw, TarnwickDesktop.isDesktop]"), R"(["undefined",true])");
}

TEST_F(BridgePage, ASecondBannerReplacesTheFirst) {
    auto page = open();
    // Two banners in a row leave one #tarnwick-update element directly under the html element. It
    // shows the second banner's text as plain text, so the quote and </script> come through
    // exactly as written.
    page->run(page_banner_script("Tarnwick 3.1.0 is ready.", "Restart to update",
                                 json{{"type", "update:install"}}));
    page->run(
        page_banner_script("The update didn't install: \"disk\" </script>", "OK", json{{"type", "noop"}}));
    EXPECT_EQ(page->value(R"((() => {
        const banners = document.querySelectorAll("#tarnwick-update");
        const b = banners[0];
        return [banners.length, b.parentElement === document.documentElement, b.querySelector("span").textContent,
                b.querySelectorAll("button")[0].textContent, b.querySelectorAll("button")[1].getAttribute("aria-label")];
    })())"),
              R"([1,true,"The update didn't install: \"disk\" </script>","OK","Later"])");

    // The first button posts the banner's own message. The second, labelled Later, posts nothing
    // and removes the banner.
    page->run(R"(document.querySelectorAll("#tarnwick-update button")[0].click())");
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"noop"})"});
    page->run(R"(document.querySelectorAll("#tarnwick-update button")[1].click())");
    EXPECT_TRUE(page->take_messages().empty());
    EXPECT_EQ(page->value(R"(document.querySelectorAll("#tarnwick-update").length)"), "0");
}

} // namespace
} // namespace tarnwick::shell
