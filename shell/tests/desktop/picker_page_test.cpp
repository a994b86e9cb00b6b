// The screen-share picker page in the real engine, loaded as the picker window loads it: as HTML
// text, with its initial object set by a main-frame script before the page runs.

#include "page_harness.h"
#include "shell_resources.h"

#include <cmath>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::Frames;
using test::PageHarness;

const json SOURCES = json::parse(R"([
  {"id":"screen:11","kind":"screen","name":"Screen 1","app":"HDMI-1","pid":null,"width":1920,"height":1080,"primary":true,"thumbnail":null},
  {"id":"screen:12","kind":"screen","name":"Screen 2","app":null,"pid":null,"width":1280,"height":1024,"primary":false,"thumbnail":null},
  {"id":"screen:13","kind":"screen","name":"Screen 3","app":null,"pid":null,"width":0,"height":0,"primary":false,"thumbnail":null},
  {"id":"window:5","kind":"window","name":"Notes","app":"Editor","pid":7,"width":800,"height":600,"primary":false,"thumbnail":"data:image/jpeg;base64,AAAA"},
  {"id":"window:6","kind":"window","name":"A very long window title that cannot fit in one tile at all, not even close","app":null,"pid":null,"width":640,"height":480,"primary":false,"thumbnail":null}
])");

class PickerPage : public testing::Test {
  protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    // Loads the page with `initial` as window.__TARNWICK_PICKER (none when null) and takes "ready".
    std::unique_ptr<PageHarness> open(const json& initial = json::object()) {
        // Without the initial object the page runs on its own defaults, which is what a null
        // `initial` tests. The script is added before `load_html` so it runs in the main frame
        // before the page's own script. The default empty object still sets the global, only with
        // no fields. Taking the messages here drains "ready", so each test's `take_messages` sees
        // only what its own steps posted.
        auto page = std::make_unique<PageHarness>();
        if (!initial.is_null())
            page->add_script("window.__TARNWICK_PICKER = " + initial.dump() + ";", Frames::Top);
        page->load_html(std::string(resources::picker_html_text()));
        EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"ready"})"});
        return page;
    }
    // Calls the page's `window.__pickerSources` with the list as literal JSON, the way each new
    // listing reaches the page.
    static void push(PageHarness& page, const json& list) {
        page.run("window.__pickerSources(" + list.dump() + ")");
    }
    // [id, name, badge, tooltip, has a picture] of each tile shown.
    static json tiles(PageHarness& page) {
        // `page.value` gives the result as JSON text, so it is parsed back. Placeholder tiles are
        // skipped, a tile without a `.badge` gives null, and the last field is true when the tile
        // holds an `img`.
        return json::parse(
            page.value(R"js([...document.querySelectorAll("#list .tile:not(.placeholder)")].map((t) => [
            t.dataset.id, t.querySelector(".label span").textContent,
            t.querySelector(".badge") ? t.querySelector(".badge").textContent : null, t.title, !!t.querySelector("img")]))js"));
    }
    // Like every `value` result, the joined text comes back JSON-encoded, which is why expected
    // summaries carry their own quotes.
    static std::string summary(PageHarness& page) {
        return page.value(
            R"js([...document.querySelectorAll("#summary > span")].map((s) => s.textContent).join(" | "))js");
    }
    // Each tab becomes "text:aria-selected:tabIndex", plus ":focused" when it has focus. Expected
    // values show the selected tab with tabIndex 0 and the others with -1.
    static std::string selected_tab(PageHarness& page) {
        return page.value(R"js([...document.querySelectorAll("[role=tab]")].map((t) =>
            t.textContent + ":" + t.getAttribute("aria-selected") + ":" + t.tabIndex +
            (document.activeElement === t ? ":focused" : "")))js");
    }
    // `kind` is the tab's data-kind: "window", "screen" or "device", as the tests use them.
    static void click_tab(PageHarness& page, const char* kind) {
        page.run(std::string("document.querySelector('[role=tab][data-kind=") + kind + "]').click()");
    }
    // Matches the button by its exact text among the settings options, e.g. "1080p" or "15 FPS".
    static void click_option(PageHarness& page, const char* label) {
        page.run(std::string("[...document.querySelectorAll('#settings .options button')].find((b) => "
                             "b.textContent === '") +
                 label + "').click()");
    }
};

// A null `initial` loads with no initial object, so everything checked here is the page's default.
// That means the Applications tab, six placeholders, 720p at 30fps and sound disabled with the
// settings closed.
TEST_F(PickerPage, LoadsOnApplicationsWithPlaceholdersAndTheDialogFocused) {
    auto page = open(json(nullptr));
    EXPECT_EQ(page->value("document.title"), R"("Screen Share")");
    EXPECT_EQ(
        page->value("document.querySelector('meta[http-equiv=Content-Security-Policy]').content"),
        R"("default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'")");
    EXPECT_EQ(page->value("document.activeElement.id"), R"("dialog")");
    EXPECT_EQ(selected_tab(*page), R"(["Applications:true:0","Entire Screen:false:-1","Devices:false:-1"])");
    // Placeholders stand in for tiles until the first list arrives.
    EXPECT_EQ(page->value("document.querySelectorAll('#list .placeholder').length"), "6");
    EXPECT_EQ(summary(*page), R"("Custom | 720p | 30fps | Stream Muted")");
    EXPECT_EQ(
        page->value(
            "[document.getElementById('sound').disabled, document.getElementById('sound-note').textContent,"
            "document.getElementById('settings').hidden]"),
        R"([true,"Sharing sound isn't available on this system.",true])");
    // Every icon is one of the page's own symbols.
    EXPECT_EQ(
        page->value("[...document.querySelectorAll('use')].every((u) => "
                    "document.getElementById(u.getAttribute('href').slice(1)) instanceof SVGSymbolElement)"),
        "true");
}

// Focus starts on the first tab, Applications. From Entire Screen, two more Rights go to Devices
// and then wrap to Applications, and Left from Applications wraps to Devices.
TEST_F(PickerPage, ArrowKeysMoveBetweenTabsAndWrapAround) {
    auto page = open();
    page->run("document.querySelector('[role=tab]').focus()");
    page->press_key(GDK_KEY_Right);
    EXPECT_EQ(selected_tab(*page),
              R"(["Applications:false:-1","Entire Screen:true:0:focused","Devices:false:-1"])");
    // Switching tabs before any list keeps the six placeholders.
    EXPECT_EQ(page->value("document.querySelectorAll('#list .placeholder').length"), "6");
    page->press_key(GDK_KEY_Right);
    page->press_key(GDK_KEY_Right);
    EXPECT_EQ(selected_tab(*page),
              R"(["Applications:true:0:focused","Entire Screen:false:-1","Devices:false:-1"])");
    page->press_key(GDK_KEY_Left);
    EXPECT_EQ(selected_tab(*page),
              R"(["Applications:false:-1","Entire Screen:false:-1","Devices:true:0:focused"])");
    // Moving between tabs posts nothing.
    EXPECT_TRUE(page->take_messages().empty());
}

// The second device has an empty label; the expected tiles below show it named "Camera 2" by its
// place in the list.
TEST_F(PickerPage, TilesShowBadgesTooltipsAndKeepEarlierThumbnails) {
    auto page =
        open({{"devices", {{{"id", "cam-a"}, {"label", "Front"}}, {{"id", "cam-b"}, {"label", ""}}}}});
    push(*page, SOURCES);
    // The long title is spliced into the expected JSON as raw text; it holds no quotes or
    // backslashes, so the result stays valid JSON.
    const std::string long_title = SOURCES[4]["name"];
    EXPECT_EQ(tiles(*page), json::parse(R"([["window:5","Notes",null,"Notes \u2014 Editor",true],
                                            ["window:6",")" +
                                        long_title + R"(",null,")" + long_title + R"(",false]])"));
    // A computed line clamp of "2" together with a scroll height above the client height shows the
    // text really overflows and is cut.
    EXPECT_EQ(
        page->value("(() => { const s = document.querySelector('[data-id=\"window:6\"] .label span');"
                    "return [getComputedStyle(s).webkitLineClamp, s.scrollHeight > s.clientHeight]; })()"),
        R"(["2",true])")
        << "cut after two lines";
    // The badge reads width × height, with "· Main" for the primary screen. Screen 3, sized 0 × 0,
    // gets no badge at all.
    click_tab(*page, "screen");
    EXPECT_EQ(tiles(*page),
              json::parse(R"([["screen:11","Screen 1","1920\u00d71080 \u00b7 Main","Screen 1",false],
                                            ["screen:12","Screen 2","1280\u00d71024","Screen 2",false],
                                            ["screen:13","Screen 3",null,"Screen 3",false]])"));

    // A later list without a thumbnail keeps the earlier one; one with a thumbnail replaces it.
    auto next = SOURCES;
    // window:5 loses its thumbnail in this list and should still show the earlier one. screen:12
    // gains one and should show the new one.
    next[3]["thumbnail"] = nullptr;
    next[1]["thumbnail"] = "data:image/jpeg;base64,BBBB";
    push(*page, next);
    EXPECT_EQ(page->value("[...document.querySelectorAll('#list img')].map((i) => i.getAttribute('src'))"),
              R"(["data:image/jpeg;base64,BBBB"])");
    click_tab(*page, "window");
    EXPECT_EQ(page->value("[...document.querySelectorAll('#list img')].map((i) => i.getAttribute('src'))"),
              R"(["data:image/jpeg;base64,AAAA"])");

    // Anything but an array is ignored.
    for (const char* junk : {"null", "'[]'", "{}", "7"})
        page->run(std::string("window.__pickerSources(") + junk + ")");
    // After the junk calls, the Applications tab still shows the two window tiles of the last real
    // list.
    EXPECT_EQ(tiles(*page).size(), 2u);

    // The Devices tab is not redrawn by lists.
    click_tab(*page, "device");
    // With Devices selected, an empty list leaves both device tiles as they were.
    push(*page, json::array());
    EXPECT_EQ(tiles(*page), json::parse(R"([["cam-a","Front",null,"Front",false],
                                            ["cam-b","Camera 2",null,"Camera 2",false]])"));
    // Nothing in this test posts a message: not pushes, not tab clicks.
    EXPECT_TRUE(page->take_messages().empty());
}

// The same empty list empties every tab. Devices is empty too because no devices were given in the
// initial object.
TEST_F(PickerPage, EmptyListsSayWhatIsMissing) {
    struct Case {
        const char* tab;
        const char* text;
    };
    const Case cases[] = {
        {"window",
         R"(["No applications","Open the app you want to share. Minimized windows can't be shared."])"},
        {"screen", R"(["No screens","Tarnwick can't see a screen to share."])"},
        {"device", R"(["No devices","Connect a camera or capture card to share it."])"},
    };
    // One empty push, then each tab is visited in turn and checked for its heading and
    // explanation.
    auto page = open();
    push(*page, json::array());
    for (const auto& c : cases) {
        click_tab(*page, c.tab);
        EXPECT_EQ(page->value("[...document.querySelectorAll('#list .empty > *')].map((e) => e.textContent)"),
                  c.text)
            << c.tab;
    }
}

TEST_F(PickerPage, FocusStaysOnTheSameSourceAcrossRedraws) {
    auto page = open();
    push(*page, SOURCES);
    // The list is scrolled as well, so the redraw is done from a scrolled state.
    page->run("document.querySelector('[data-id=\"window:6\"]').focus(); "
              "document.getElementById('list').scrollTop = 50");
    // The reordered list puts window:6 first and drops every other source but window:5. The check
    // expects focus still on window:6, on an element still in the document, and that tile now
    // first in the list.
    auto reordered = json::array({SOURCES[4], SOURCES[3]});
    push(*page, reordered);
    EXPECT_EQ(page->value("[document.activeElement.dataset.id, document.activeElement.isConnected, "
                          "document.querySelector('#list .tile').dataset.id]"),
              R"(["window:6",true,"window:6"])");
    // Selecting a tab scrolls the list back to the top.
    page->run("document.getElementById('list').style.height = '40px'; "
              "document.getElementById('list').scrollTop = 30");
    click_tab(*page, "screen");
    EXPECT_EQ(page->value("document.getElementById('list').scrollTop"), "0");
}

// Every case clicks both a height and a frame rate on one page, so each case's summary depends
// only on its own pair. From the cases: 60 FPS with 720p or 480p is "Smoother Video", 15 FPS with
// 1080p or Source is "Better Readability", and any other pair is "Custom".
TEST_F(PickerPage, PresetsAndLabelsFollowTheSettings) {
    struct Case {
        const char* height;
        const char* fps;
        const char* summary;
    };
    const Case cases[] = {
        {"720p", "60 FPS", "Smoother Video | 720p | 60fps | Stream Muted"},
        {"480p", "60 FPS", "Smoother Video | 480p | 60fps | Stream Muted"},
        {"1080p", "60 FPS", "Custom | 1080p | 60fps | Stream Muted"},
        {"1080p", "15 FPS", "Better Readability | 1080p | 15fps | Stream Muted"},
        {"Source", "15 FPS", "Better Readability | Source | 15fps | Stream Muted"},
        {"720p", "15 FPS", "Custom | 720p | 15fps | Stream Muted"},
        {"1440p", "30 FPS", "Custom | 1440p | 30fps | Stream Muted"},
    };
    auto page = open();
    page->run("document.getElementById('gear').click()");
    for (const auto& c : cases) {
        click_option(*page, c.height);
        click_option(*page, c.fps);
        EXPECT_EQ(summary(*page), std::string("\"") + c.summary + "\"") << c.height << "/" << c.fps;
    }
    // A height that is not one of the options is labelled by itself.
    auto custom = open({{"prefs", {{"audio", false}, {"fps", 24}, {"height", 900}}}});
    EXPECT_EQ(summary(*custom), R"("Custom | 900p | 24fps | Stream Muted")");
}

TEST_F(PickerPage, EachChoicePostsAllThreeValues) {
    // Sound is stored as on in the prefs but is not supported here.
    auto page = open({{"prefs", {{"audio", true}, {"fps", 30}, {"height", 720}}}, {"audioSupported", false}});
    page->run("document.getElementById('gear').click()");
    EXPECT_EQ(page->value("[document.getElementById('settings').hidden, "
                          "document.getElementById('gear').getAttribute('aria-expanded')]"),
              R"([false,"true"])");
    // A "*" marks each pressed option: 720p and 30 FPS, from the initial prefs.
    EXPECT_EQ(page->value("[...document.querySelectorAll('#settings .options button')].map((b) => "
                          "b.textContent + (b.getAttribute('aria-pressed') === 'true' ? '*' : ''))"),
              R"(["480p","720p*","1080p","1440p","Source","15 FPS","30 FPS*","60 FPS"])");
    click_option(*page, "1080p");
    click_option(*page, "15 FPS");
    // The switch is disabled: a click changes nothing.
    page->run("document.getElementById('sound').click()");
    // Each message carries all three values, taking the ones not clicked from the current prefs.
    // So picking 1080p posts fps 30, and audio stays true from the prefs even though sound is
    // unusable. The disabled switch adds no message.
    EXPECT_EQ(page->take_messages(), (std::vector<std::string>{
                                         R"({"type":"prefs","height":1080,"fps":30,"audio":true})",
                                         R"({"type":"prefs","height":1080,"fps":15,"audio":true})",
                                     }));
    // The summary says "Stream Muted" even though the stored audio is true, because sound isn't
    // supported.
    EXPECT_EQ(summary(*page), R"("Better Readability | 1080p | 15fps | Stream Muted")");
    EXPECT_EQ(
        page->value(
            "[...document.querySelectorAll('#settings [aria-pressed=true]')].map((b) => b.textContent)"),
        R"(["1080p","15 FPS"])");

    // A press elsewhere closes the pop-over; one inside it does not.
    page->run(
        "document.querySelector('#settings h3').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))");
    EXPECT_EQ(page->value("document.getElementById('settings').hidden"), "false");
    page->run("document.getElementById('list').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))");
    EXPECT_EQ(page->value("document.getElementById('settings').hidden"), "true");
}

TEST_F(PickerPage, SoundIsUsableOnlyWhenSupportedAndNotRefused) {
    struct Case {
        json initial;
        bool usable;
        const char* note;
    };
    // Sound is usable only in the last case. The first case gives no requestedAudio, but is
    // already refused for lack of support.
    const Case cases[] = {
        {{{"audioSupported", false}}, false, "Sharing sound isn't available on this system."},
        {{{"audioSupported", true}, {"requestedAudio", false}}, false, "This stream doesn't take sound."},
        {{{"audioSupported", true}, {"requestedAudio", true}},
         true,
         "An app's own sound, or everything but Tarnwick for a screen."},
    };
    for (const auto& c : cases) {
        auto page = open(c.initial);
        EXPECT_EQ(page->value("[document.getElementById('sound').disabled, "
                              "document.getElementById('sound-note').textContent]"),
                  json::array({!c.usable, c.note}).dump());
        // With the default prefs (720p, 30fps, audio off), a click on a usable switch turns sound
        // on and posts once. A disabled switch posts nothing.
        page->run("document.getElementById('sound').click()");
        auto messages = page->take_messages();
        if (!c.usable) {
            EXPECT_TRUE(messages.empty()) << c.note;
            continue;
        }
        EXPECT_EQ(messages,
                  std::vector<std::string>{R"({"type":"prefs","height":720,"fps":30,"audio":true})"});
        EXPECT_EQ(summary(*page), R"("Custom | 720p | 30fps | Stream Sound")");
        EXPECT_EQ(page->value("document.querySelector('#summary .sound').className"), R"("sound sound-on")");
    }
}

// The first Escape only closes the open pop-over and posts nothing; the second posts the single
// cancel.
TEST_F(PickerPage, EscapeClosesThePopOverFirstThenCancelsOnce) {
    auto page = open();
    page->run("document.getElementById('gear').click()");
    page->press_key(GDK_KEY_Escape);
    EXPECT_EQ(page->value("document.getElementById('settings').hidden"), "true");
    EXPECT_TRUE(page->take_messages().empty());
    page->press_key(GDK_KEY_Escape);
    EXPECT_EQ(page->take_messages(), std::vector<std::string>{R"({"type":"cancel"})"});

    // Nothing more once cancelled: not Escape, the close button or a tile.
    push(*page, SOURCES);
    page->press_key(GDK_KEY_Escape);
    page->run("document.getElementById('close').click(); document.querySelector('#list .tile').click()");
    EXPECT_TRUE(page->take_messages().empty());
}

// Each case picks one tile, then clicks every tile, the close button and Escape, and expects
// nothing further. Expected picks show the shape per kind. The window pick has width 800 from the
// source and height 480 from the prefs, beside sourceWidth × sourceHeight 800 × 600. Its audio is
// false because audioSupported isn't given. A device pick carries only id, height, fps and audio,
// here the defaults 720 and 30.
TEST_F(PickerPage, OnePickAtMost) {
    struct Case {
        const char* tab;
        const char* tile;
        json initial;
        const char* pick;
    };
    const Case cases[] = {
        {"screen",
         "screen:11",
         {{"prefs", {{"audio", false}, {"fps", 60}, {"height", 1080}}}},
         R"({"type":"pick","kind":"screen","id":"screen:11","name":"Screen 1","width":1920,"height":1080,"sourceWidth":1920,"sourceHeight":1080,"fps":60,"audio":false})"},
        {"window",
         "window:5",
         {{"prefs", {{"audio", true}, {"fps", 15}, {"height", 480}}}},
         R"({"type":"pick","kind":"window","id":"window:5","name":"Notes","width":800,"height":480,"sourceWidth":800,"sourceHeight":600,"fps":15,"audio":false})"},
        {"device",
         "cam-a",
         {{"devices", {{{"id", "cam-a"}, {"label", "Front"}}}}},
         R"({"type":"pick","kind":"device","id":"cam-a","height":720,"fps":30,"audio":false})"},
    };
    for (const auto& c : cases) {
        auto page = open(c.initial);
        push(*page, SOURCES);
        click_tab(*page, c.tab);
        page->run(std::string("document.querySelector('[data-id=\"") + c.tile + "\"]').click()");
        EXPECT_EQ(page->take_messages(), std::vector<std::string>{c.pick}) << c.tile;
        page->run("for (const t of document.querySelectorAll('#list .tile')) t.click();"
                  "document.getElementById('close').click()");
        page->press_key(GDK_KEY_Escape);
        EXPECT_TRUE(page->take_messages().empty()) << c.tile;
    }
    // Sound on and usable goes into the pick.
    auto page = open({{"audioSupported", true}, {"prefs", {{"audio", true}}}});
    push(*page, SOURCES);
    page->run("document.querySelector('[data-id=\"window:6\"]').click()");
    EXPECT_EQ(json::parse(page->take_messages().at(0))["audio"], true);
}

// A solid red PNG of the given size, as a data URL.
std::string red_thumbnail(int width, int height) {
    // An RGB pixbuf with no alpha channel, 8 bits per sample.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The fill takes an RGBA word; the pixbuf has no alpha, so only the colour bytes land.
    gdk_pixbuf_fill(pixbuf, 0xff0000ff);
    gchar* png = nullptr;
    gsize size = 0;
    // The PNG bytes land in a buffer owned by `png`, freed once encoded.
    gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    // g_autofree frees the base64 text when the function returns, after it has been copied into
    // the result.
    g_autofree char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png), size);
    g_free(png);
    return std::string("data:image/png;base64,") + encoded;
}

// Windows of every shape: each picture is whole inside its 16:9 box, as wide or as tall as the
// box, and centred in it. The picture is kept under the build folder for a look.
TEST_F(PickerPage, ThumbnailsOfAnyShapeAreWholeAndCentred) {
    struct Shape {
        const char* id;
        int width;
        int height;
    };
    // 320 × 180 is exactly 16:9. 240 × 180 is narrower and 90 × 180 narrower still, so those two
    // should fill the box's height with bars left and right. For a W × H box, the 90 × 180 picture
    // should be H/2 wide, starting at left + (W − H/2) / 2.
    const Shape shapes[] = {{"window:1", 320, 180}, {"window:2", 240, 180}, {"window:3", 90, 180}};
    json list = json::array();
    for (const auto& shape : shapes)
        list.push_back({{"id", shape.id},
                        {"kind", "window"},
                        {"name", shape.id},
                        {"app", nullptr},
                        {"pid", nullptr},
                        {"width", shape.width},
                        {"height", shape.height},
                        {"primary", false},
                        {"thumbnail", red_thumbnail(shape.width, shape.height)}});
    auto page = open();
    push(*page, list);
    // Waits until every image has loaded, then gives the page a further 300 ms before the snapshot
    // is taken.
    ASSERT_TRUE(PageHarness::spin_until([&] {
        return page->value("[...document.querySelectorAll('#list img')].every((i) => i.complete)") == "true";
    }));
    PageHarness::spin_for(std::chrono::milliseconds(300));
    // Box rectangles are read from the page; the pixel search below uses them directly as snapshot
    // coordinates.
    json boxes = json::parse(page->value(R"js([...document.querySelectorAll("#list .box")].map((b) => {
        const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; }))js"));
    ASSERT_EQ(boxes.size(), 3u);
    cairo_surface_t* shot = page->snapshot();
    ASSERT_TRUE(shot);
    // Flushed so the raw pixel data read below is up to date.
    cairo_surface_flush(shot);
    auto folder = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    cairo_surface_write_to_png(shot, (folder / "picker-thumbnails.png").c_str());
    // Reads a pixel as one native 32-bit word, with red in bits 16–23 as in cairo's 32-bit image
    // formats. The loose thresholds accept edge pixels blended with the background.
    auto red = [&](int x, int y) {
        auto* row = cairo_image_surface_get_data(shot) + y * cairo_image_surface_get_stride(shot);
        uint32_t argb = reinterpret_cast<uint32_t*>(row)[x];
        return (argb >> 16 & 0xff) > 200 && (argb >> 8 & 0xff) < 60 && (argb & 0xff) < 60;
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(shapes[i].id);
        double left = boxes[i][0], top = boxes[i][1], width = boxes[i][2], height = boxes[i][3];
        EXPECT_NEAR(width / height, 16.0 / 9.0, 0.02) << "the box keeps its shape";
        // The red area, searched a little beyond the box to see any overflow.
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        for (int y = std::max(0, int(top) - 20); y < int(top + height) + 20; ++y)
            for (int x = std::max(0, int(left) - 20); x < int(left + width) + 20; ++x)
                if (red(x, y)) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
        ASSERT_GE(x1, 0) << "no picture shown";
        // The extents are inclusive, hence the +1.
        double shown_width = x1 - x0 + 1, shown_height = y1 - y0 + 1;
        // The picture must lie inside the box with a pixel of slack. Its aspect must be within
        // 0.05 of the source's, one side must be within 2px of the box, and its centre must be
        // within 2px of the box's.
        EXPECT_GE(x0, left - 1);
        EXPECT_GE(y0, top - 1);
        EXPECT_LE(x1, left + width);
        EXPECT_LE(y1, top + height);
        EXPECT_NEAR(shown_width / shown_height, double(shapes[i].width) / shapes[i].height, 0.05) << "whole";
        EXPECT_TRUE(std::abs(shown_width - width) <= 2 || std::abs(shown_height - height) <= 2) << "fitted";
        EXPECT_NEAR(x0 + shown_width / 2, left + width / 2, 2) << "centred across";
        EXPECT_NEAR(y0 + shown_height / 2, top + height / 2, 2) << "centred down";
    }
    cairo_surface_destroy(shot);
}

// Names wrap between words onto at most two lines, with no word alone on a line; the resolution
// options stay on one row.
TEST_F(PickerPage, LabelsWrapBetweenWordsAndOptionsKeepToOneRow) {
    // The first name is one word. The second must wrap to two lines, and the third runs past two
    // lines and is clamped.
    const char* names[] = {"Notes", "Weekly planning for the spring release",
                           "Project plan for the spring release of the desktop client and more"};
    json list = json::array();
    int n = 0;
    for (const char* name : names)
        list.push_back({{"id", "window:" + std::to_string(++n)},
                        {"kind", "window"},
                        {"name", name},
                        {"app", nullptr},
                        {"pid", nullptr},
                        {"width", 800},
                        {"height", 600},
                        {"primary", false},
                        {"thumbnail", nullptr}});
    auto page = open();
    push(*page, list);
    // Words per visible line of each name.
    json lines = json::parse(page->value(R"js([...document.querySelectorAll("#list .label span")].map((s) => {
        const text = s.firstChild, bottom = s.getBoundingClientRect().bottom, lines = new Map();
        for (const word of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, word.index);
          range.setEnd(text, word.index + word[0].length);
          const top = Math.round(range.getClientRects()[0].top);
          if (top < bottom) lines.set(top, (lines.get(top) || 0) + 1);
        }
        return [...lines.values()]; }))js"));
    ASSERT_EQ(lines.size(), 3u);
    // "Notes" is one line of one word; the two longer names each need exactly two visible lines
    // with at least two words on each.
    EXPECT_EQ(lines[0], json::parse("[1]"));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(lines[i].size(), 2u) << names[i] << ": " << lines[i];
        for (const auto& words : lines[i])
            EXPECT_GE(words.get<int>(), 2) << names[i] << ": " << lines[i];
    }

    page->run("document.getElementById('gear').click()");
    // All height buttons share one rounded top, i.e. a single row.
    EXPECT_EQ(page->value(R"js(new Set([...document.querySelectorAll("#heights button")].map((b) =>
        Math.round(b.getBoundingClientRect().top))).size)js"),
              "1")
        << "\"Source\" on the row of the other resolutions";
}

} // namespace
} // namespace tarnwick::shell
