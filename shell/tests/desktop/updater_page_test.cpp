// The updater page in the real engine, loaded as the updater window loads it: as HTML text, with
// states pushed through window.__updater.

#include "page_harness.h"
#include "shell/updater/updater_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::PageHarness;
using namespace std::chrono_literals;

// Drives the real updater page through PageHarness and checks what it shows and what it posts
// back. SetUp loads the page's HTML and drains the single "ready" message it sends. Each test then
// pushes JSON states through window.__updater, reads the DOM by evaluating JavaScript whose result
// comes back JSON-encoded, and drains the posted messages so each check sees only the messages
// sent since the last drain. Timed behaviour is tested either with a faked Date.now or by spinning
// the real event loop. MIB is 1048576 bytes, and the page's "MB" means this unit.
constexpr std::uint64_t MIB = 1048576;

class UpdaterPage : public testing::Test {
  protected:
    // GTK must be initialised once, before any PageHarness in the suite is built.
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        // Every test starts on a fresh page, and the queue holds exactly the ready message, so
        // nothing left over from loading can leak into a later posted() check.
        page.load_html(updater_page_html());
        ASSERT_EQ(page.take_messages(), std::vector<std::string>{R"({"type":"ready"})"});
    }

    // state.dump() produces a JSON literal, which is also a valid JavaScript expression, so the
    // object reaches the page unchanged.
    void push(const json& state) { page.run("window.__updater(" + state.dump() + ")"); }
    std::string text(const char* id) {
        // page.value returns the result JSON-encoded, so parsing it yields the plain text; an
        // element id that does not exist makes the script throw.
        return json::parse(page.value("document.getElementById('" + std::string(id) + "').textContent"));
    }
    bool shown(const char* id) {
        // The result is compared as the JSON text "true", so any value other than boolean true
        // counts as hidden.
        return page.value("!document.getElementById('" + std::string(id) + "').hidden") == "true";
    }
    json buttons() {
        // Returns the button labels in DOM order, so a test checks both the set of buttons and
        // their order.
        return json::parse(
            page.value("[...document.querySelectorAll('#buttons button')].map((b) => b.textContent)"));
    }
    void click(const std::string& label) {
        // Clicks the first button whose text matches exactly; with no match, find() returns
        // undefined and the click throws inside the page.
        page.run("[...document.querySelectorAll('#buttons button')].find((b) => b.textContent === '" + label +
                 "').click()");
    }
    // The posted messages' types.
    std::vector<std::string> posted() {
        // Draining the queue here means each call sees only the messages posted since the previous
        // drain; a message without a "type" field yields "".
        std::vector<std::string> types;
        for (const auto& message : page.take_messages())
            types.push_back(json::parse(message).value("type", ""));
        return types;
    }
    // Builds a downloading state for version 3.1.0; notes default to empty, which the page treats
    // as having no notes.
    static json downloading(std::uint64_t done, std::uint64_t total, std::string notes = "") {
        return {{"state", "downloading"},
                {"version", "3.1.0"},
                {"done", done},
                {"total", total},
                {"notes", notes}};
    }

    PageHarness page;
};

TEST_F(UpdaterPage, HeaderLogoAndPolicy) {
    // The header carries the title, a close glyph with an accessible label, and a fixed height of
    // 36 px.
    EXPECT_EQ(text("title"), "Tarnwick Updater");
    EXPECT_EQ(page.value("document.getElementById('close').getAttribute('aria-label')"), R"("Close")");
    EXPECT_EQ(text("close"), "✕");
    EXPECT_EQ(page.value("document.getElementById('header').getBoundingClientRect().height"), "36");
    // The logo is embedded as a data URL, which the policy below allows while blocking every other
    // source.
    EXPECT_EQ(page.value("document.querySelector('#logo img').src.startsWith('data:image/png;base64,')"),
              "true");
    EXPECT_EQ(page.value("document.querySelector('#logo img').naturalWidth > 0"), "true")
        << "the logo decodes";
    EXPECT_EQ(page.value("getComputedStyle(document.body).backgroundColor"), "\"rgb(30, 31, 34)\"");
    EXPECT_EQ(
        page.value("document.querySelector('meta[http-equiv=Content-Security-Policy]').content"),
        R"("default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'")");
}

// Walks every state in turn on the same page, so each push must fully replace what the previous
// state showed.
TEST_F(UpdaterPage, EveryStateHasItsHeadingSubLineAndButtons) {
    struct Case {
        json state;
        const char* heading;
        const char* sub;
        json buttons;
        // A bar of "progress" means a width-driven fill and shows the stats line, while other
        // classes are animation or completion styles.
        const char* bar; // "" hidden, else its class
        bool notes;
        const char* logo;
    };
    const Case cases[] = {
        {{{"state", "checking"}, {"current", "3.0.0"}},
         "Checking for updates…",
         "You have Tarnwick 3.0.0",
         json::array(),
         "indeterminate",
         false,
         "busy"},
        {{{"state", "uptodate"}, {"current", "3.0.0"}},
         "You're up to date",
         "Tarnwick 3.0.0 is the latest version.",
         {"OK"},
         "",
         false,
         "ok"},
        {downloading(MIB, 4 * MIB, "Faster"),
         "Downloading Tarnwick 3.1.0",
         "25%",
         {"Hide"},
         "progress",
         true,
         "busy"},
        {{{"state", "ready"}, {"version", "3.1.0"}, {"countdown", false}, {"notes", "Faster"}},
         "Tarnwick 3.1.0 is ready",
         "Restart Tarnwick to finish updating.",
         {"Restart now", "Later"},
         "done",
         true,
         "ok"},
        {{{"state", "notify"}, {"version", "3.1.0"}, {"notes", ""}},
         "Tarnwick 3.1.0 is out",
         "This copy updates by downloading the new version.",
         {"Download", "Later"},
         "",
         false,
         ""},
        {{{"state", "failed"}, {"error", "The download didn't start (refused)"}},
         "The update didn't work",
         "Nothing was changed. You can try again.",
         {"Try again", "Close"},
         "",
         false,
         "bad"},
    };
    // After this loop the last state pushed is "failed", so the error text checked below comes
    // from that case.
    for (const auto& c : cases) {
        push(c.state);
        std::string name = c.state["state"];
        EXPECT_EQ(text("heading"), c.heading) << name;
        EXPECT_EQ(text("sub"), c.sub) << name;
        EXPECT_EQ(buttons(), c.buttons) << name;
        EXPECT_EQ(shown("bar"), std::string(c.bar) != "") << name;
        // The class is checked only for bars that are not "progress"; progress is checked through
        // the fill width in PercentagesAndAmounts.
        if (std::string(c.bar) != "" && std::string(c.bar) != "progress") {
            EXPECT_EQ(page.value("document.getElementById('bar').className"), json(c.bar).dump()) << name;
        }
        EXPECT_EQ(shown("stats"), std::string(c.bar) == "progress") << name;
        EXPECT_EQ(shown("notes"), c.notes) << name;
        EXPECT_EQ(page.value("document.getElementById('logo').className"), json(c.logo).dump()) << name;
        EXPECT_EQ(shown("error"), name == "failed") << name;
    }
    EXPECT_EQ(text("error"), "The download didn't start (refused)");
    push({{"state", "failed"}, {"error", ""}});
    // An empty error string falls back to a generic message.
    EXPECT_EQ(text("error"), "Something went wrong.");
    push({{"state", "ready"}, {"version", "3.1.0"}, {"countdown", false}, {"notes", ""}});
    EXPECT_EQ(page.value("getComputedStyle(document.querySelector('#bar.done #fill')).backgroundColor"),
              "\"rgb(35, 165, 90)\"")
        << "the full bar is green";
}

TEST_F(UpdaterPage, PercentagesAndAmounts) {
    struct Case {
        std::uint64_t done, total;
        const char* percent;
        const char* amount;
    };
    // The total is 4321 bytes over 250 MiB, so 100 MiB minus one byte is 39.999…% and shows as
    // 39%, which proves the percentage is floored.
    const std::uint64_t total = 250 * MIB + 4321;
    // Amounts below 100 MB keep one decimal and larger ones none: 100 MiB minus one byte rounds to
    // "100.0 MB", while exactly 100 MiB shows "100 MB". A zero total shows 0%, and done above
    // total is capped at 100%.
    const Case cases[] = {
        {0, total, "0%", "0.0 MB of 250 MB"},
        {MIB, total, "0%", "1.0 MB of 250 MB"},
        {100 * MIB - 1, total, "39%", "100.0 MB of 250 MB"},
        {100 * MIB, total, "39%", "100 MB of 250 MB"},
        {total, total, "100%", "250 MB of 250 MB"},
        {MIB + MIB / 2, 3 * MIB, "50%", "1.5 MB of 3.0 MB"},
        {5, 0, "0%", "0.0 MB of 0.0 MB"},
        {2 * MIB, MIB, "100%", "2.0 MB of 1.0 MB"},
    };
    for (const auto& c : cases) {
        // Pushing "checking" first makes every case start a fresh download rather than continue
        // the last one.
        push({{"state", "checking"}, {"current", "3.0.0"}});
        push(downloading(c.done, c.total));
        EXPECT_EQ(text("sub"), c.percent) << c.done << " of " << c.total;
        EXPECT_EQ(text("amount"), c.amount) << c.done << " of " << c.total;
        EXPECT_EQ(page.value("document.getElementById('fill').style.width"),
                  json(std::string(c.percent)).dump());
    }
}

TEST_F(UpdaterPage, SpeedAndTimeLeftFromTheLastFiveSeconds) {
    struct Sample {
        int at_ms;
        std::uint64_t done;
    };
    struct Case {
        std::vector<Sample> samples;
        std::uint64_t total;
        const char* speed;
    };
    // Worked numbers: 2 MiB in 1 s with 98 MiB left gives 49 s. 199 MiB left at 1 MiB/s is 199 s,
    // shown as 3 min. 90 s left shows as 2 min, and 89 s stays in seconds. 1000 bytes left at 10
    // MiB/s rounds up to 1 s. A 1000 B/s rate shows nothing, and when nothing is left the time
    // part is dropped.
    const Case cases[] = {
        {{{0, 0}}, 100 * MIB, ""},
        {{{0, 0}, {1000, 2 * MIB}}, 100 * MIB, "2.0 MB/s · 49 s left"},
        {{{0, 0}, {1000, MIB}}, 200 * MIB, "1.0 MB/s · 3 min left"},
        {{{0, 0}, {1000, MIB}}, 90 * MIB + MIB, "1.0 MB/s · 2 min left"},
        {{{0, 0}, {1000, MIB}}, 90 * MIB, "1.0 MB/s · 89 s left"},
        {{{0, 0}, {1000, 1000}}, 100 * MIB, ""},
        {{{0, 0}, {1000, 2 * MIB}}, 2 * MIB, "2.0 MB/s"},
        {{{0, 0}, {1000, 10 * MIB}}, 10 * MIB + 1000, "10.0 MB/s · 1 s left"},
        {{{0, 0}, {6000, 6 * MIB}, {7000, 7 * MIB}}, 100 * MIB, "1.0 MB/s · 2 min left"},
        {{{0, 0}, {1000, 150 * MIB}}, 1000 * MIB, "150 MB/s · 6 s left"},
    };
    for (const auto& c : cases) {
        push({{"state", "checking"}, {"current", "3.0.0"}}); // forgets the samples
        for (const auto& sample : c.samples) {
            // Faking Date.now makes the measured speed depend only on at_ms, not on how long the
            // test takes to run.
            page.run("Date.now = () => " + std::to_string(1'000'000 + sample.at_ms));
            push(downloading(sample.done, c.total));
        }
        EXPECT_EQ(text("speed"), c.speed) << c.samples.size() << " samples, total " << c.total;
    }
}

TEST_F(UpdaterPage, NotesAreCleanedAndCutAt700Characters) {
    struct Case {
        std::string notes;
        std::string shown;
    };
    // The limit counts characters, not UTF-16 units: 701 emoji are cut to 700 of them, not 350.
    const std::string emoji = "🎉"; // one character, two UTF-16 units
    std::string long_emoji;
    for (int i = 0; i < 701; ++i)
        long_emoji += emoji;
    const Case cases[] = {
        {std::string(700, 'a'), std::string(700, 'a')},
        {std::string(701, 'a'), std::string(700, 'a') + "…"},
        {"  \r\nFixes\r\nMore\r\n  ", "Fixes\nMore"},
        {long_emoji, long_emoji.substr(0, 700 * emoji.size()) + "…"},
    };
    for (const auto& c : cases) {
        push({{"state", "notify"}, {"version", "3.1.0"}, {"notes", c.notes}});
        EXPECT_TRUE(shown("notes"));
        // The notes block's text is its "What's new" heading followed directly by the cleaned
        // notes.
        EXPECT_EQ(text("notes"), "What's new" + c.shown) << c.notes.substr(0, 20);
        EXPECT_EQ(text("notes-text"), c.shown);
    }
    push({{"state", "notify"}, {"version", "3.1.0"}, {"notes", "  \r\n "}});
    // Notes made only of whitespace hide the block, just as empty notes do.
    EXPECT_FALSE(shown("notes"));
    EXPECT_EQ(page.value("getComputedStyle(document.getElementById('notes')).maxHeight"), R"("74px")");
}

TEST_F(UpdaterPage, TheCountdownRunsFrom8To1ThenInstallsOnce) {
    push({{"state", "ready"}, {"version", "3.1.0"}, {"countdown", true}, {"notes", ""}});
    EXPECT_EQ(text("sub"), "Restarting in 8…");
    EXPECT_EQ(buttons(), json({"Restart now", "Not now"}));
    std::vector<std::string> seen{text("sub")};
    // Each poll records the sub-line whenever it changes, and polling stops at the first posted
    // message, which take_messages also drains.
    bool installed = PageHarness::spin_until(
        [&] {
            std::string now = text("sub");
            if (now != seen.back())
                seen.push_back(now);
            return !page.take_messages().empty();
        },
        12s);
    ASSERT_TRUE(installed);
    std::vector<std::string> expected;
    for (int left = 8; left >= 1; --left)
        expected.push_back("Restarting in " + std::to_string(left) + "…");
    // The text shown after install can be recorded in the same poll that sees the message, so it
    // is trimmed before comparing with 8…1.
    seen.resize(std::min(seen.size(), expected.size()));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(text("heading"), "Installing the update…");
    EXPECT_EQ(text("sub"), "Tarnwick starts again by itself.");
    EXPECT_EQ(page.value("document.getElementById('bar').className"), R"("indeterminate")");
    // Waiting longer than a countdown tick shows that the install is not posted again once it has
    // been sent.
    PageHarness::spin_for(1500ms);
    EXPECT_TRUE(page.take_messages().empty()) << "install is posted once";
}

TEST_F(UpdaterPage, NotNowAndANewStateStopTheCountdown) {
    push({{"state", "ready"}, {"version", "3.1.0"}, {"countdown", true}, {"notes", ""}});
    // About 1.2 s into the countdown, one tick has passed, so the sub-line reads 7.
    PageHarness::spin_for(1200ms);
    EXPECT_EQ(text("sub"), "Restarting in 7…");
    click("Not now");
    EXPECT_EQ(posted(), std::vector<std::string>{"later"});
    push({{"state", "ready"}, {"version", "3.1.0"}, {"countdown", true}, {"notes", ""}});
    // A second countdown is started and at once replaced by another state, which must also stop
    // its timer.
    push({{"state", "failed"}, {"error", "x"}});
    // 8.5 s is longer than the full countdown, so any install left pending would have been posted
    // by now.
    PageHarness::spin_for(8500ms);
    EXPECT_TRUE(page.take_messages().empty());
    EXPECT_EQ(text("heading"), "The update didn't work");
}

TEST_F(UpdaterPage, UpToDateClosesItselfAfter3Point5Seconds) {
    push({{"state", "uptodate"}, {"current", "3.0.0"}});
    // Nothing has been posted at 3 s, and exactly one close arrives within the next 1.5 s.
    PageHarness::spin_for(3000ms);
    EXPECT_TRUE(page.take_messages().empty());
    EXPECT_TRUE(page.wait_for_messages(1, 1500ms));
    EXPECT_EQ(posted(), std::vector<std::string>{"close"});
}

TEST_F(UpdaterPage, ButtonsKeysAndTheHeaderPostTheirMessages) {
    struct Case {
        json state;
        const char* button;
        const char* message;
    };
    const Case cases[] = {
        {{{"state", "uptodate"}, {"current", "3.0.0"}}, "OK", "close"},
        {downloading(1, 2), "Hide", "later"},
        {{{"state", "ready"}, {"version", "3.1.0"}, {"countdown", false}, {"notes", ""}}, "Later", "later"},
        {{{"state", "ready"}, {"version", "3.1.0"}, {"countdown", false}, {"notes", ""}},
         "Restart now",
         "install"},
        {{{"state", "notify"}, {"version", "3.1.0"}, {"notes", ""}}, "Download", "download"},
        {{{"state", "notify"}, {"version", "3.1.0"}, {"notes", ""}}, "Later", "later"},
        {{{"state", "failed"}, {"error", "x"}}, "Try again", "retry"},
        {{{"state", "failed"}, {"error", "x"}}, "Close", "close"},
    };
    // Each click must post exactly one message before the next state replaces the buttons.
    for (const auto& c : cases) {
        push(c.state);
        click(c.button);
        EXPECT_EQ(posted(), std::vector<std::string>{c.message}) << c.button;
    }
    EXPECT_EQ(text("heading"), "The update didn't work");

    // Escape and the header close button both post "later", not "close".
    page.press_key(GDK_KEY_Escape);
    EXPECT_EQ(posted(), std::vector<std::string>{"later"});
    page.run("document.getElementById('close').click()");
    EXPECT_EQ(posted(), std::vector<std::string>{"later"});
    // A primary-button press on the header or on the title inside it posts "drag". A right-button
    // press, or a press on the close button, posts nothing, so two drags are expected.
    for (const char* target : {"header", "title"})
        page.run(std::string("document.getElementById('") + target +
                 "').dispatchEvent(new MouseEvent('mousedown', {button: 0, bubbles: true}))");
    page.run("document.getElementById('header').dispatchEvent(new MouseEvent('mousedown', {button: 2, "
             "bubbles: true}))");
    page.run("document.getElementById('close').dispatchEvent(new MouseEvent('mousedown', {button: 0, "
             "bubbles: true}))");
    EXPECT_EQ(posted(), (std::vector<std::string>{"drag", "drag"}));
}

TEST_F(UpdaterPage, ReducedMotionStopsEveryAnimation) {
    push({{"state", "checking"}, {"current", "3.0.0"}});
    // The busy logo animates while checking, so the reduced-motion rule below has something to
    // turn off.
    EXPECT_NE(page.value("getComputedStyle(document.querySelector('#logo img')).animationName"), R"("none")");
    // The rule is looked for only in the first stylesheet, and the media rule's first inner rule
    // must set animation-name to none with !important so that it beats the page's other animation
    // rules.
    EXPECT_EQ(page.value("[...document.styleSheets[0].cssRules].some((r) => r.media && "
                         "r.media.mediaText.includes('prefers-reduced-motion: reduce') && "
                         "r.cssRules[0].style.getPropertyValue('animation-name') === 'none' && "
                         "r.cssRules[0].style.getPropertyPriority('animation-name') === 'important')"),
              "true");
}

} // namespace
} // namespace tarnwick::shell
