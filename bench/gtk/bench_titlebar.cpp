// Cost of the title bar's update step in the engine, on a page with 5,000 elements under
// "app-mount": the step runs in an animation frame after each change of the page, and a wrapper
// around requestAnimationFrame (installed before the bridge) times those callbacks. The engine
// gives performance.now() in whole milliseconds, so each sample runs the callback 50 times in its
// frame and keeps the mean (the repeats find the same bar and post nothing new). With "dirty", each
// run first changes the content's width, so the step also pays for laying out the whole page.
// Needs a desktop:
//   scripts/with-desktop build/bench/gtk/bench_titlebar [rounds] [dirty]
#include "shell/page/bridge.h"
#include "shell/tests/desktop/page_harness.h"
#include "shell_resources.h"

#include <algorithm>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using tarnwick::test::Frames;
using tarnwick::test::PageHarness;

// A bar over 5,000 elements: 100 rows of a box holding 48 spans and a link.
static std::string big_page() {
    std::string rows;
    for (int row = 0; row < 100; ++row) {
        rows += "<div class=\"row\">";
        for (int cell = 0; cell < 48; ++cell)
            rows += "<span>" + std::to_string(cell) + "</span>";
        rows += "<a href=\"#\">more</a></div>";
    }
    return "<!DOCTYPE html><html><head><style>html, body { margin: 0 } .row { display: flex; gap: 2px }"
           "</style></head><body><div id=\"app-mount\"><div id=\"layers\">"
           "<header id=\"bar\" style=\"height: 48px; background: #1e1f22\"><button>menu</button></header>"
           "<main>" +
           rows + "</main></div></div></body></html>";
}

static constexpr const char* TIMED_FRAMES = R"(
  window.frameTimes = [];
  const original = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => original((time) => {
    const start = performance.now();
    for (let run = 0; run < 50; ++run) {
      if (window.dirtyLayout) document.querySelector("main").style.width = (run % 2 ? 99 : 100) + "%";
      callback(time);
    }
    frameTimes.push((performance.now() - start) / 50);
  });
)";

static double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * double(values.size() - 1) + 0.5)];
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    bool dirty = argc > 2 && std::string(argv[2]) == "dirty";
    gtk_init(&argc, &argv);
    httplib::Server server;
    const std::string page = big_page();
    server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(page, "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);

    PageHarness harness;
    harness.add_script(TIMED_FRAMES, Frames::Top);
    tarnwick::shell::BridgeConfig config{.origin = origin};
    harness.add_script(tarnwick::shell::render_bridge_script(
                           tarnwick::shell::resources::bridge_js_text(),
                           {.titlebar = tarnwick::shell::resources::titlebar_js_text()}, config),
                       Frames::Top);
    harness.load(origin + "/");
    auto count = harness.value("[document.querySelectorAll('#app-mount *').length, "
                               "document.querySelector('[data-tarnwick-drag]')?.id]");
    std::printf("elements under app-mount, bar taken: %s\n", count.c_str());

    if (dirty)
        harness.run("window.dirtyLayout = true");
    // Each change schedules one update; wait for its frame before the next change.
    for (int round = 0; round < rounds; ++round) {
        auto before = harness.value("frameTimes.length");
        harness.run("document.getElementById('bar').appendChild(document.createElement('i'))");
        PageHarness::spin_until([&] { return harness.value("frameTimes.length") != before; },
                                std::chrono::seconds(5));
    }
    auto times = nlohmann::json::parse(harness.value("frameTimes")).get<std::vector<double>>();
    server.stop();
    listener.join();
    if (times.empty()) {
        std::printf("no update ran\n");
        return 1;
    }
    std::printf("update step%s over %zu runs: median %.3f ms, p10 %.3f ms, p90 %.3f ms, max %.3f ms\n",
                dirty ? " with a page to lay out" : "", times.size(), percentile(times, 0.5),
                percentile(times, 0.1), percentile(times, 0.9),
                *std::max_element(times.begin(), times.end()));
    return 0;
}
