// Parse rate of the URL parser on the URLs the app sees most: its own pages, deep links, links
// that leave the app, and the odd about:blank.
#include "core/routes.h"
#include "core/url/url.h"

#include <benchmark/benchmark.h>

using tarnwick::core::url::Url;

// URLs parsed on each pass, from the app's own pages, its deep links and links that leave the app.
static const char* const TYPICAL[] = {
    "https://app.tarnwick.chat/channels/1098765432101234567/1098765432109876543",
    "https://app.tarnwick.chat/app",
    "https://app.tarnwick.chat/channels/@me",
    "https://app.tarnwick.chat/invite/AbCdEf?event=1",
    "https://app.tarnwick.chat/settings/account#profile",
    "https://cdn.tarnwick.chat/attachments/123/456/image.png?ex=65a1&is=65a0&hm=abcdef0123",
    "https://media.example.com:8443/a/b/c/d.webp?size=128",
    "https://www.example.org/wiki/Some_Article_(disambiguation)",
    "tarnwick://channels/123/456",
    "about:blank",
    "mailto:someone@example.com",
    "http://127.0.0.1:38917/stream/abcdef",
};

static void BM_ParseTypicalUrls(benchmark::State& state) {
    size_t parsed = 0;
    // Counts only parses that succeed, so an input that fails is still timed but adds nothing to
    // the items rate.
    for (auto _ : state) {
        for (const char* input : TYPICAL) {
            auto url = Url::parse(input);
            // Keeps the compiler from dropping the parse as unused.
            benchmark::DoNotOptimize(url);
            parsed += url.has_value();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(parsed));
}
BENCHMARK(BM_ParseTypicalUrls);

static void BM_ParseIdnaHost(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Url::parse("https://b\xc3\xbc"
                                            "cher.example/path"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIdnaHost);

static void BM_IsAppUrl(benchmark::State& state) {
    for (auto _ : state) {
        // The same fixed URL and origin on each iteration, so this times a single check.
        benchmark::DoNotOptimize(tarnwick::core::is_app_url(
            "https://app.tarnwick.chat/channels/1098765432101234567/1098765432109876543",
            "https://app.tarnwick.chat"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsAppUrl);

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
