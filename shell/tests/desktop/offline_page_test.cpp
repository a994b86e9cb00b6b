// The offline page in the real engine, as the main web view shows it: an HTML document of its own
// origin, with the bridge script present but keeping out.

#include "page_harness.h"
#include "shell/page/bridge.h"
#include "shell/page/offline_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using test::Frames;
using test::PageHarness;

// Each test opens its own harness with the bridge script and the offline page loaded.
class OfflinePage : public testing::Test {
  protected:
    // GTK is initialised once for the suite, before any harness creates a window.
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    // The bridge script goes into the top frame only, at document start, so it is in place before
    // the offline page's own scripts run; `buttons` becomes the content of the bar.
    std::unique_ptr<PageHarness> open(std::string_view buttons) {
        auto page = std::make_unique<PageHarness>();
        page->add_script(build_bridge_script("http://127.0.0.1:9", false, true), Frames::Top);
        page->load_html(offline_page_html(buttons));
        return page;
    }
};

TEST_F(OfflinePage, OverlayBarHasTheWindowButtons) {
    // Pins the exact length of the overlay button markup.
    EXPECT_EQ(offline_window_buttons_html().size(), 218u);
    auto page = open(offline_window_buttons_html());
    // The bridge script is present, but it must not expose TarnwickDesktop on this page.
    EXPECT_EQ(page->value("typeof TarnwickDesktop"), R"("undefined")");
    EXPECT_EQ(page->value("document.title"), R"("Tarnwick")");
    EXPECT_EQ(page->value(R"([...document.querySelectorAll("#bar button")].map((b) =>
                  [b.dataset.action, b.getAttribute("aria-label"), b.textContent, b.className]))"),
              json::parse(R"([["minimize","Minimize","\u2014",""],["maximize","Maximize","\u2610",""],
                              ["close","Close","\u2715","close"]])")
                  .dump());

    // Each button click posts exactly one window message, in bar order.
    page->run(R"(for (const b of document.querySelectorAll("#bar button")) b.click();)");
    EXPECT_EQ(page->take_messages(),
              (std::vector<std::string>{R"({"type":"window:minimize"})", R"({"type":"window:maximize"})",
                                        R"({"type":"window:close"})"}));

    // A press on the bar drags, the second press of a double click maximises; a press on a button neither.
    page->run(R"(const bar = document.getElementById("bar");
                 bar.dispatchEvent(new MouseEvent("mousedown", {button: 0, detail: 1, bubbles: true}));
                 bar.dispatchEvent(new MouseEvent("mousedown", {button: 0, detail: 2, bubbles: true}));
                 bar.dispatchEvent(new MouseEvent("mousedown", {button: 2, detail: 1, bubbles: true}));
                 bar.firstElementChild.dispatchEvent(new MouseEvent("mousedown", {button: 0, bubbles: true}));)");
    // Only left presses on the bar itself count: detail 1 drags and detail 2 maximises, while the
    // right press and the press on a child button post nothing.
    EXPECT_EQ(page->take_messages(),
              (std::vector<std::string>{R"({"type":"window:drag"})", R"({"type":"window:maximize"})"}));
}

TEST_F(OfflinePage, NativeBarIsEmpty) {
    // Empty button markup leaves the bar with no children.
    auto page = open("");
    EXPECT_EQ(page->value(R"(document.getElementById("bar").childElementCount)"), "0");
}

TEST_F(OfflinePage, RetriesOnRequestAndCountsDown) {
    auto page = open("");
    EXPECT_EQ(page->value(R"(document.getElementById("status").textContent)"), R"("")");
    // The retry button and the browser's online event each post one retry message.
    page->run(R"(document.getElementById("retry").click(); window.dispatchEvent(new Event("online"));)");
    EXPECT_EQ(page->take_messages(),
              (std::vector<std::string>{R"({"type":"retry"})", R"({"type":"retry"})"}));

    // The status starts empty and gains the countdown text later; no further messages may be
    // posted meanwhile.
    ASSERT_TRUE(PageHarness::spin_until(
        [&] { return page->value(R"(document.getElementById("status").textContent)") != R"("")"; }));
    EXPECT_EQ(page->value(R"(document.getElementById("status").textContent)"), R"("Trying again in 14 s")");
    EXPECT_TRUE(page->take_messages().empty());
}

} // namespace
} // namespace tarnwick::shell
