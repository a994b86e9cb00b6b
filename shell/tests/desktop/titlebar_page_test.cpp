// The in-page title bar in the real engine: the bridge with its title bar in a WebKitGTK web view
// (800 x 600) under Xvfb, on fixture pages from a loopback server at the bridge's origin.

#include "page_harness.h"
#include "shell/page/bridge.h"
#include "shell_resources.h"

#include <cairo.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <thread>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::Frames;
using test::PageHarness;

// Width of the web view in CSS pixels. The screenshot test checks the snapshot against it and
// places its close-button probes from the right edge.
constexpr int WIDTH = 800;

// A page whose body holds `body`, with the margins a web app sets.
std::string page(const std::string& body, const std::string& css = "") {
    // Zeroes the html and body margins so an app bar starts at y 0 and the own bar's 32 px offset
    // shows exactly in bodyTop. Any extra css goes into the same style element, so each page has
    // one style element of its own.
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; } " + css +
           "</style></head><body>" + body + "</body></html>";
}

// A web app's layout: a bar over the content, under "app-mount".
std::string app(const std::string& bar, const std::string& css = "") {
    // Puts the bar first inside "layers" under "app-mount", followed by a 500 px main, so the bar
    // sits at the very top of the page with the content below it.
    return page("<div id=\"app-mount\"><div id=\"layers\">" + bar +
                    "<main style=\"height: 500px\">content</main></div></div>",
                css);
}

// A 48 px bar holding a button, a link and a tab-role span, the three kinds of control that the
// press test expects to start no drag. Its white background gives the light-bar colours in the
// colour and screenshot tests.
const std::string BAR = "<header id=\"bar\" style=\"height: 48px; background: #ffffff\">"
                        "<button id=\"button\">b</button><a id=\"link\" href=\"#\">link</a>"
                        "<span id=\"tab\" role=\"tab\">tab</span></header>";

// One route per key on the test server. /tall, /narrow and /nested probe the 56 px height limit,
// the full-width rule and the choice of the outermost match. /transparent and /half put a
// translucent bar over a dark app-mount. /late swaps its login box for a 40 px bar only when the
// test calls showApp.
const std::map<std::string, std::string> PAGES = {
    {"/plain", page("<p>no app here</p>")},
    {"/bar", app(BAR)},
    {"/tall", app("<header id=\"bar\" style=\"height: 60px\">tall</header>")},
    {"/narrow", app("<header id=\"bar\" style=\"height: 48px; width: 50%\">narrow</header>")},
    {"/nested",
     app("<header id=\"bar\" style=\"height: 48px\"><div id=\"inner\" style=\"height: 30px\">in</div>"
         "</header>")},
    {"/pad-right", app(BAR, ":root { --tarnwick-pad-right: 150px; }")},
    {"/overlay-width", app(BAR, ":root { --tarnwick-overlay-width: 90px; }")},
    {"/transparent", app("<header id=\"bar\" style=\"height: 48px; background: rgba(255, 255, 255, "
                         "0.3)\">see-through</header>",
                         "#app-mount { background: #2b2d31; }")},
    {"/half", app("<header id=\"bar\" style=\"height: 48px; background: rgba(250, 0, 0, 0.5)\">half</header>",
                  "#app-mount { background: #2b2d31; }")},
    {"/late", page("<div id=\"app-mount\"><div id=\"layers\"><div id=\"login\" style=\"margin: 100px auto; "
                   "width: 300px; height: 200px\">log in</div></div></div>"
                   "<script>window.showApp = () => { const bar = document.createElement('header');"
                   "bar.id = 'bar'; bar.style.height = '40px'; bar.style.background = '#ffffff';"
                   "const main = document.createElement('main'); main.style.height = '500px';"
                   "document.getElementById('layers').replaceChildren(bar, main); };</script>")},
    {"/dark-content", app(BAR, "main { background: #313338; color: #f2f3f5; }")},
    {"/frame", page("<iframe src=\"/plain\"></iframe>")},
};

class TitlebarPage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Runs once for the whole suite, before any web view is made.
        gtk_init(nullptr, nullptr);
        server = std::make_unique<httplib::Server>();
        for (const auto& [path, html] : PAGES) {
            // Each handler keeps its own copy of the page text for as long as the server holds the
            // route.
            server->Get(path, [html](const httplib::Request&, httplib::Response& response) {
                response.set_content(html, "text/html");
            });
        }
        // Loopback only, on a port the system picks, so the port is known before listening starts.
        port = server->bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on its own thread while the GTK main loop stays on
        // this one.
        listener = std::thread([] { server->listen_after_bind(); });
        // Waits until the server accepts connections, so the first page load cannot race it.
        while (!server->is_running())
            std::this_thread::yield();
        // The same origin serves as both the page address and the bridge's configured origin, so
        // the fixture pages load at the bridge's origin.
        origin = "http://127.0.0.1:" + std::to_string(port);
    }
    static void TearDownTestSuite() {
        // stop makes listen_after_bind return; without it the join would wait forever.
        server->stop();
        listener.join();
        server.reset();
    }

    // The page with the bridge and its title bar, once the first update has been posted.
    std::unique_ptr<PageHarness> open(const std::string& path, bool native_title_bar = false) {
        // A fresh harness per call, so every test and every case gets its own web view and page
        // state.
        auto harness = std::make_unique<PageHarness>();
        BridgeConfig config{.origin = origin, .native_title_bar = native_title_bar};
        // Injected into every frame. Whether anything appears inside a frame is up to the script,
        // which the frame test checks.
        harness->add_script(render_bridge_script(resources::bridge_js_text(),
                                                 {.titlebar = resources::titlebar_js_text()}, config),
                            Frames::All);
        harness->load(origin + path);
        // In native mode nothing is posted, so waiting would only time out. Otherwise the two
        // messages are the first titlebar:style and titlebar:ready, as the first test shows.
        if (!native_title_bar) {
            EXPECT_TRUE(harness->wait_for_messages(2)) << path;
        }
        return harness;
    }

    static void push_state(PageHarness& harness, bool fullscreen, bool maximized) {
        // Runs a titlebar page event built from the window state. Each push replaces the last one,
        // as the state test's three pushes in a row show.
        harness.run(page_event_script("titlebar", titlebar_state_json(true, fullscreen, maximized)));
    }

    // Shared by all tests in the suite: set up in SetUpTestSuite and torn down in
    // TearDownTestSuite.
    static inline std::unique_ptr<httplib::Server> server;
    static inline std::thread listener;
    static inline int port = 0;
    static inline std::string origin;
};

// What a test reads of the bar: which element is the title bar, and how the page looks around it.
constexpr const char* LAYOUT = R"((() => {
    const root = document.documentElement;
    const drag = document.querySelectorAll("[data-tarnwick-drag]");
    const own = document.getElementById("tarnwick-titlebar");
    return {
      drag: drag.length === 1 ? drag[0].id : drag.length,
      ownBar: root.hasAttribute("data-tarnwick-own-bar"),
      ownBarShown: getComputedStyle(own).display,
      padRight: drag.length === 1 ? getComputedStyle(drag[0]).paddingRight : "",
      bodyTop: document.body.getBoundingClientRect().top,
      height: root.style.getPropertyValue("--tarnwick-titlebar-height"),
    };
})())";

TEST_F(TitlebarPage, WithoutAnAppBarItShowsItsOwnBarAndMovesTheBodyBelow) {
    auto harness = open("/plain");
    // With no app bar, the style falls back to the own bar: 32 px high, a dark bar colour and
    // light symbols.
    EXPECT_EQ(harness->take_messages(),
              (std::vector<std::string>{
                  R"({"height":32,"color":"#1e1f22","symbolColor":"#b5bac1","type":"titlebar:style"})",
                  R"({"type":"titlebar:ready"})"}));
    // drag 0 means no element was marked. The body starts 32 px down, below the own bar.
    EXPECT_EQ(json::parse(harness->value(LAYOUT)),
              json::parse(R"({"drag":0,"ownBar":true,"ownBarShown":"flex","padRight":"","bodyTop":32,
                              "height":"32px"})"));
    // Three 46 px buttons fill the right end of the 800 px bar: 800 - 3 x 46 = 662, then 708 and
    // 754. tabIndex -1 keeps them out of keyboard focus. The two style elements are the page's own
    // plus the one added.
    EXPECT_EQ(json::parse(harness->value(R"((() => {
        const root = document.documentElement;
        const own = document.getElementById("tarnwick-titlebar");
        const box = own.getBoundingClientRect();
        const buttons = [...document.querySelectorAll("#tarnwick-window-controls > button")];
        return {
          marks: [root.dataset.tarnwickTitlebar, root.dataset.tarnwickPlatform],
          bar: [box.left, box.top, box.width, box.height, own.textContent, own.getAttribute("aria-hidden")],
          body: getComputedStyle(document.body).position,
          styles: document.querySelectorAll("style").length,
          buttons: buttons.map((b) => [b.dataset.action, b.getAttribute("aria-label"), b.tabIndex,
                                       b.querySelector("path").getAttribute("d"),
                                       Math.round(b.getBoundingClientRect().left)]),
        };
    })())")),
              json::parse(R"({"marks":["overlay","linux"],"bar":[0,0,800,32,"Tarnwick","true"],"body":"fixed",
                              "styles":2,
                              "buttons":[["minimize","Minimize",-1,"M0 5h10",662],
                                         ["maximize","Maximize",-1,"M.5.5h9v9h-9z",708],
                                         ["close","Close",-1,"M0 0l10 10M10 0L0 10",754]]})"));

    // Real clicks on the buttons post their actions and start no drag.
    for (auto [x, action] : {std::pair{685, "minimize"}, {731, "maximize"}, {777, "close"}}) {
        // Each x is a button's left edge plus 23, its middle: 662 + 23 = 685. y 16 is half of the
        // 32 px bar.
        harness->click(x, 16);
        EXPECT_EQ(harness->take_messages(),
                  std::vector<std::string>{R"({"type":"window:)" + std::string(action) + R"("})"});
    }
}

TEST_F(TitlebarPage, TakesOnlyAFullWidthTopBarOfAtMost56Pixels) {
    struct Case {
        const char* path;
        const char* drag; // the id of the bar taken, or 0 for none
        const char* pad_right;
    };
    // The default right padding of 138 px is the three 46 px buttons; a page's
    // --tarnwick-pad-right or --tarnwick-overlay-width replaces it. /tall fails the height limit
    // and /narrow fails the full-width rule, so both fall back to the own bar.
    const Case cases[] = {
        {"/bar", "bar", "138px"},
        {"/nested", "bar", "138px"}, // the outermost fitting element, not the
                                     // inner one
        {"/pad-right", "bar", "150px"},
        {"/overlay-width", "bar", "90px"},
        {"/tall", nullptr, ""},
        {"/narrow", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto harness = open(c.path);
        auto layout = json::parse(harness->value(LAYOUT));
        // A case with no drag id expects the own bar and its 32 px offset instead.
        if (!c.drag) {
            EXPECT_EQ(layout["drag"], 0);
            EXPECT_EQ(layout["ownBar"], true);
            EXPECT_EQ(layout["bodyTop"], 32);
            continue;
        }
        EXPECT_EQ(layout["drag"], c.drag);
        EXPECT_EQ(layout["ownBar"], false);
        EXPECT_EQ(layout["ownBarShown"], "none");
        EXPECT_EQ(layout["padRight"], c.pad_right);
        EXPECT_EQ(layout["height"], "48px");
        EXPECT_EQ(layout["bodyTop"], 0);
        // Found at the top again on the next look, with the own bar gone.
        harness->run("document.body.appendChild(document.createElement('div'))");
        harness->spin_for(std::chrono::milliseconds(700));
        EXPECT_EQ(json::parse(harness->value(LAYOUT))["drag"], c.drag);
    }
}

TEST_F(TitlebarPage, ABarRenderedAfterTheLoginScreenIsFoundAfterTheDebounce) {
    // /late starts with only its login box, so open finds no bar and the own bar is shown.
    auto harness = open("/late");
    EXPECT_EQ(json::parse(harness->value(LAYOUT))["ownBar"], true);
    // Drops the first style and ready, so the only message left to wait for is the one the late
    // bar posts.
    harness->take_messages();
    // A timer set with the change, shorter than the delay, still sees the old bar.
    harness->run(R"(showApp(); window.early = null;
                    setTimeout(() => early = document.documentElement.hasAttribute("data-tarnwick-own-bar"), 300);)");
    // Spins the page loop until the 300 ms timer has stored its reading.
    ASSERT_TRUE(PageHarness::spin_until([&] { return harness->value("early") != "null"; }));
    // The own bar was still marked at 300 ms, so the search after a change waits longer than that.
    EXPECT_EQ(harness->value("early"), "true");
    ASSERT_TRUE(harness->wait_for_messages(1, std::chrono::seconds(5)));
    // Once the bar is found, the style follows its 40 px height and white background with dark
    // symbols, and no second ready is posted.
    EXPECT_EQ(json::parse(harness->value(LAYOUT))["drag"], "bar");
    EXPECT_EQ(harness->take_messages(),
              std::vector<std::string>{
                  R"({"height":40,"color":"#ffffff","symbolColor":"#313338","type":"titlebar:style"})"});
}

TEST_F(TitlebarPage, PressesDragMaximiseOrResizeTheWindow) {
    struct Case {
        const char* what;
        double x, y;
        int clicks;
        guint button;
        std::vector<std::string> posted;
    };
    const std::string drag = R"({"type":"window:drag"})";
    const std::string corner = R"({"edge":"NorthWest","type":"window:resize"})";
    // The cases run in order on one page. A press on empty bar space posts a drag, and a double
    // click posts its first press's drag and then maximize. Within about 2 px of a window edge a
    // press posts a resize for that edge, even over the bar. Controls in the bar and page content
    // post nothing.
    const Case cases[] = {
        {"empty bar space", 400, 24, 1, 1, {drag}},
        {"double click on the bar", 400, 24, 2, 1, {drag, R"({"type":"window:maximize"})"}},
        {"top edge of the bar", 400, 2, 1, 1, {R"({"edge":"North","type":"window:resize"})"}},
        {"button", 0, 0, 1, 1, {}}, // the middle of the element of that id
        {"link", 0, 0, 2, 1, {}},
        {"tab", 0, 0, 1, 1, {}},
        {"page content", 400, 300, 1, 1, {}},
        {"top-left corner", 2, 2, 1, 1, {corner}},
        {"bottom edge", 400, 598, 1, 1, {R"({"edge":"South","type":"window:resize"})"}},
        {"right edge", 798, 300, 1, 1, {R"({"edge":"East","type":"window:resize"})"}},
        {"right button on the bar", 400, 24, 1, 3, {}}, // last: it opens the context menu
    };
    auto harness = open("/bar");
    harness->take_messages();
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // x 0 marks a case named by an element id; its centre is read from the page.
        if (c.x == 0) {
            auto middle = json::parse(
                harness->value(std::string("(() => { const b = document.getElementById('") + c.what +
                               "').getBoundingClientRect(); "
                               "return [b.left + b.width / 2, b.top + b.height / 2]; })()"));
            c.x = middle[0].get<double>();
            c.y = middle[1].get<double>();
            // Keeps the press clear of the resize band along the top and left edges.
            ASSERT_GT(c.x, 5);
            ASSERT_GT(c.y, 5);
        }
        harness->click(c.x, c.y, c.clicks, c.button);
        EXPECT_EQ(harness->take_messages(), c.posted);
    }
    // Closes the context menu opened by the last case, so that later pointer moves reach the page.
    harness->press_key(GDK_KEY_Escape);

    const std::string cursor = "document.documentElement.style.cursor";
    // The cursor is set on the root element's style. It is a diagonal resize cursor at a corner
    // and a horizontal one at the left edge, and it is cleared again over content.
    harness->move_pointer(2, 2);
    EXPECT_EQ(harness->value(cursor), R"("nwse-resize")");
    harness->move_pointer(2, 300);
    EXPECT_EQ(harness->value(cursor), R"("ew-resize")");
    harness->move_pointer(400, 300);
    EXPECT_EQ(harness->value(cursor), R"("")");
    // A cursor of the page's own is left alone.
    harness->run("document.documentElement.style.cursor = 'wait'");
    harness->move_pointer(410, 300);
    EXPECT_EQ(harness->value(cursor), R"("wait")");

    // No resize band while maximised or in full screen: the top edge is bar space then.
    for (auto [fullscreen, maximized] : {std::pair{false, true}, {true, false}}) {
        SCOPED_TRACE(fullscreen ? "full screen" : "maximised");
        // The state stays pushed into the next pass, where full screen is set and maximised is
        // cleared.
        push_state(*harness, fullscreen, maximized);
        // Clears the 'wait' cursor set above, so an empty value can only mean that no band
        // applied.
        harness->run("document.documentElement.style.cursor = ''");
        harness->move_pointer(2, 2);
        EXPECT_EQ(harness->value(cursor), R"("")");
        harness->click(400, 2);
        harness->click(400, 598);
        // Only the press at y 2 posts, and as a drag; the bottom-edge press posts nothing.
        EXPECT_EQ(harness->take_messages(), std::vector<std::string>{drag});
    }
}

TEST_F(TitlebarPage, ColoursComeFromTheBarOrItsFirstMostlyOpaqueAncestor) {
    struct Case {
        const char* path;
        const char* color;
        const char* symbols;
    };
    // The bar colour comes from the first of the bar and its ancestors whose alpha is at least
    // 0.5. /transparent's 0.3 bar is passed over for app-mount's #2b2d31, while /half's 0.5 bar
    // keeps its own red. Symbols are dark #313338 on the white bar and light #b5bac1 otherwise.
    // /plain has no bar and takes the own bar's colours.
    const Case cases[] = {
        {"/bar", "#ffffff", "#313338"},
        {"/transparent", "#2b2d31", "#b5bac1"},
        {"/half", "#fa0000", "#b5bac1"}, // alpha 0.5 counts
        {"/plain", "#1e1f22", "#b5bac1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto harness = open(c.path);
        // The first message after open is the style, ahead of the ready.
        auto style = json::parse(harness->take_messages().at(0));
        EXPECT_EQ(style["color"], c.color);
        EXPECT_EQ(style["symbolColor"], c.symbols);
        // The same colours are set on the root as --tarnwick-bar-bg and --tarnwick-bar-fg. The
        // controls' computed colour is the symbol colour in rgb form: #313338 is rgb(49, 51, 56)
        // and #b5bac1 is rgb(181, 186, 193).
        EXPECT_EQ(
            json::parse(harness->value(R"((() => {
            const root = document.documentElement;
            return [root.style.getPropertyValue("--tarnwick-bar-bg"), root.style.getPropertyValue("--tarnwick-bar-fg"),
                    getComputedStyle(document.getElementById("tarnwick-window-controls")).color];
        })())")),
            json::array({c.color, c.symbols,
                         std::string(c.symbols) == "#313338" ? "rgb(49, 51, 56)" : "rgb(181, 186, 193)"}));
    }
}

TEST_F(TitlebarPage, FollowsTheWindowStateThatTheShellPushes) {
    auto harness = open("/bar");
    const std::string read = R"((() => {
        const root = document.documentElement;
        const controls = document.getElementById("tarnwick-window-controls");
        const maximize = controls.querySelector('[data-action="maximize"]');
        return [root.hasAttribute("data-tarnwick-fullscreen"), getComputedStyle(controls).display,
                getComputedStyle(document.getElementById("bar")).paddingRight,
                maximize.getAttribute("aria-label"), maximize.querySelector("path").getAttribute("d")];
    })())";
    // Full screen hides the window controls and drops the bar's 138 px right padding to 0.
    push_state(*harness, true, false);
    EXPECT_EQ(harness->value(read), R"([true,"none","0px","Maximize","M.5.5h9v9h-9z"])");
    // Maximised keeps the controls and the padding, but turns the maximize button into Restore
    // with its two-square symbol.
    push_state(*harness, false, true);
    EXPECT_EQ(harness->value(read), R"([false,"flex","138px","Restore","M2.5 2.5h7v7h-7zM.5 7.5v-7h7"])");
    // Going back to normal restores the Maximize label and its single-square path.
    push_state(*harness, false, false);
    EXPECT_EQ(harness->value(read), R"([false,"flex","138px","Maximize","M.5.5h9v9h-9z"])");
}

TEST_F(TitlebarPage, PostsTheStyleOnlyWhenHeightOrColoursChange) {
    auto harness = open("/bar");
    harness->take_messages();
    // A DOM change and a state push that leave height and colours as they were must post nothing
    // within 800 ms.
    harness->run("document.body.appendChild(document.createElement('div'))");
    push_state(*harness, false, true);
    harness->spin_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(harness->take_messages().empty());

    // Two changes back to back: the bar's new black background gives light symbols, while the
    // class change alone alters neither height nor colour.
    harness->run("document.getElementById('bar').style.background = '#000000'");
    harness->run("document.documentElement.className = 'theme-dark'");
    ASSERT_TRUE(harness->wait_for_messages(1, std::chrono::seconds(5)));
    // Waits past the first message to show that no second one follows.
    harness->spin_for(std::chrono::milliseconds(800));
    EXPECT_EQ(harness->take_messages(),
              std::vector<std::string>{
                  R"({"height":48,"color":"#000000","symbolColor":"#b5bac1","type":"titlebar:style"})"});
}

TEST_F(TitlebarPage, StaysOutOfFramesAndOfTheNativeTitleBarMode) {
    const std::string added =
        "[document.querySelectorAll('#tarnwick-titlebar, #tarnwick-window-controls').length, "
        "document.documentElement.hasAttribute('data-tarnwick-titlebar'), "
        "document.querySelectorAll('style').length]";
    // In native mode nothing is added to the page, only the page's own style element remains and
    // nothing is posted; open does not wait for messages here.
    auto native = open("/plain", true);
    EXPECT_EQ(native->value(added), "[0,false,1]");
    EXPECT_TRUE(native->take_messages().empty());

    auto framed = open("/frame");
    // The script is given to all frames, yet the iframe's document stays untouched; the check is
    // passed in as a JSON string literal for the frame's eval. The top document has both added
    // elements, the root mark and its added style.
    EXPECT_EQ(framed->value("frames[0].eval(" + json(added).dump() + ")"), "[0,false,1]");
    EXPECT_EQ(framed->value(added), "[2,true,2]");
}

// The rendered window: bar colour and the close symbol's colour, read from the engine's own
// picture, which is also kept under the build folder for a look.
TEST_F(TitlebarPage, ScreenshotsShowTheBarAndSymbolColours) {
    struct Case {
        const char* path;
        const char* file;
        int height;
        std::array<int, 3> bar;
        std::array<int, 3> symbol;
    };
    const Case cases[] = {
        {"/plain", "titlebar-own-bar.png", 32, {0x1e, 0x1f, 0x22}, {0xb5, 0xba, 0xc1}},
        {"/dark-content", "titlebar-app-bar.png", 48, {0xff, 0xff, 0xff}, {0x31, 0x33, 0x38}},
    };
    // Screenshots go under the build folder, which is created if absent, and each run overwrites
    // them.
    auto folder = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto harness = open(c.path);
        // Off the buttons, so that none shows its hover colour.
        harness->move_pointer(400, 300);
        // Gives the engine time to repaint after the pointer moves, before the snapshot is taken.
        harness->spin_for(std::chrono::milliseconds(300));
        cairo_surface_t* shot = harness->snapshot();
        ASSERT_TRUE(shot);
        ASSERT_EQ(cairo_surface_get_type(shot), CAIRO_SURFACE_TYPE_IMAGE);
        // cairo requires a flush before the pixel data is read directly.
        cairo_surface_flush(shot);
        ASSERT_EQ(cairo_image_surface_get_width(shot), WIDTH);
        cairo_surface_write_to_png(shot, (folder / c.file).c_str());
        auto pixel = [&](int x, int y) {
            // Rows are stride bytes apart, which can be more than width x 4.
            auto* row = cairo_image_surface_get_data(shot) + y * cairo_image_surface_get_stride(shot);
            // Takes the pixel as a native 32-bit word, with red, green and blue in bits 16-23,
            // 8-15 and 0-7 as in cairo's ARGB32 and RGB24 layouts. Alpha is ignored.
            uint32_t argb = reinterpret_cast<uint32_t*>(row)[x];
            return std::array<int, 3>{int(argb >> 16 & 0xff), int(argb >> 8 & 0xff), int(argb & 0xff)};
        };
        auto distance = [](std::array<int, 3> a, std::array<int, 3> b) {
            // The largest difference over the three channels, so a limit of 16 lets every channel
            // be off by up to 16, as at antialiased stroke edges.
            int most = 0;
            for (int i = 0; i < 3; ++i)
                most = std::max(most, std::abs(a[i] - b[i]));
            return most;
        };
        EXPECT_EQ(pixel(400, 4), c.bar);
        EXPECT_EQ(pixel(WIDTH - 2, 4), c.bar); // behind the close button
        // The close symbol's 10 x 10 box in the middle of the last 46 px: its strokes are drawn in
        // the symbol colour, the box's corners-to-edges in between stay bar colour.
        int top = (c.height - 10) / 2;
        // top is (32 - 10) / 2 = 11 for the own bar and 19 for the 48 px bar. x runs from WIDTH -
        // 28 to WIDTH - 19, which is 772 to 781: the middle ten columns of the close button at 754
        // to 800.
        int nearest = 255;
        for (int y = top; y < top + 10; ++y)
            for (int x = WIDTH - 28; x < WIDTH - 18; ++x)
                nearest = std::min(nearest, distance(pixel(x, y), c.symbol));
        EXPECT_LE(nearest, 16);
        EXPECT_EQ(pixel(WIDTH - 23, top + 1), c.bar) << "between the strokes, at the top of the box";
        // Just below the bar the pixel must differ from the bar colour, which shows where the bar
        // ends.
        EXPECT_NE(pixel(400, c.height + 4), c.bar) << "the page below the bar";
        cairo_surface_destroy(shot);
    }
}

} // namespace
} // namespace tarnwick::shell
