// Source listing and X11 capture under a real X server. Run under a desktop:
//   scripts/with-desktop build/bench/bench_sources
#include "capture/sources.h"
#include "capture/x11/connection.h"
#include "capture/x11/display.h"
#include "desktop_harness.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

using namespace tarnwick::capture;

namespace {

// A screen and 20 windows of assorted sizes, made once for all benchmarks.
struct Desktop {
    Desktop() {
        for (int i = 0; i < 20; ++i) {
            testing::WindowSpec spec{"Window " + std::to_string(i),
                                     4242,
                                     "",
                                     static_cast<uint16_t>(300 + 40 * i),
                                     static_cast<uint16_t>(200 + 25 * i),
                                     0x102030u * static_cast<uint32_t>(i + 1)};
            windows.push_back(std::make_unique<testing::TestWindow>(display, spec));
        }
    }
    testing::TestDisplay display;
    std::vector<std::unique_ptr<testing::TestWindow>> windows;
};

Desktop* desktop() {
    if (!std::getenv("DISPLAY"))
        return nullptr;
    static Desktop instance;
    return &instance;
}

void BM_ListSourcesWithThumbnails(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    size_t entries = 0;
    for (auto _ : state)
        entries = list_sources(true, 320).size();
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListSourcesWithThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSourcesWithoutThumbnails(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    for (auto _ : state)
        benchmark::DoNotOptimize(list_sources(false, 320));
}
BENCHMARK(BM_ListSourcesWithoutThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

// Thumbnails of the same list on 1 to 6 workers: how far separate connections help.
void BM_ThumbnailWorkers(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    auto sources = list_sources(false, 320);
    size_t workers = static_cast<size_t>(state.range(0));
    for (auto _ : state)
        spawn_thumbnail_workers(sources, thumbnail_chunk_size(sources.size(), workers), 320);
}
BENCHMARK(BM_ThumbnailWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureMonitor(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    uint32_t monitor = x11::monitor_list().value().front();
    for (auto _ : state)
        benchmark::DoNotOptimize(x11::capture_monitor(monitor));
}
BENCHMARK(BM_CaptureMonitor)->Unit(benchmark::kMillisecond);

// The plain GetImage path for comparison, over a connection of its own (no conversion to RGBA).
void BM_PlainGetImageOfTheScreen(benchmark::State& state) {
    Desktop* d = desktop();
    if (!d)
        return state.SkipWithError("needs a display");
    xcb_connection_t* c = d->display.connection();
    xcb_screen_t* screen = d->display.screen();
    for (auto _ : state) {
        auto* reply =
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                              screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                nullptr);
        benchmark::DoNotOptimize(reply);
        std::free(reply);
    }
}
BENCHMARK(BM_PlainGetImageOfTheScreen)->Unit(benchmark::kMillisecond);

// Six threads capturing the screen at once: the pool's connection per caller against one shared
// connection behind a lock.
void BM_ParallelCapturePool(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    uint32_t monitor = x11::monitor_list().value().front();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([monitor] { benchmark::DoNotOptimize(x11::capture_monitor(monitor)); });
        for (auto& thread : threads)
            thread.join();
    }
}
BENCHMARK(BM_ParallelCapturePool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelCaptureLocked(benchmark::State& state) {
    if (!desktop())
        return state.SkipWithError("needs a display");
    auto connection = x11::Connection::open().value();
    std::mutex lock;
    const xcb_screen_t& screen = connection->screen();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                std::lock_guard hold(lock);
                benchmark::DoNotOptimize(connection->get_image(screen.root, 0, 0, screen.width_in_pixels,
                                                               screen.height_in_pixels));
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
}
BENCHMARK(BM_ParallelCaptureLocked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WindowFacts(benchmark::State& state) {
    Desktop* d = desktop();
    if (!d)
        return state.SkipWithError("needs a display");
    uint32_t window = d->windows.front()->id();
    for (auto _ : state)
        benchmark::DoNotOptimize(window_source(window));
}
BENCHMARK(BM_WindowFacts)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
