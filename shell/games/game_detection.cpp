/*
 * Runs game and streaming-program detection for the shell. start launches the "detectable-games"
 * worker once; that worker loads the games index, logs how the load went and starts the scanner.
 * The scanner's callbacks post their results through clones of the event loop proxy. The main
 * thread hands each streamer-tool list to on_streamer_tools, which keeps the latest list and
 * pushes it to the page, and replay_tools sends it again. The pace and the process root come from
 * environment variables only in test-hook builds.
 */
#include "shell/games/game_detection.h"

#include "core/build_config.h"
#include "core/log.h"

#include <charconv>
#include <cstdlib>
#include <fmt/ranges.h>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

using core::games::ScanPace;

ScanPace scan_pace_from(std::string_view wait_ms) {
    int wait = 0;
    // The whole string must be a base-10 int. "1000" parses, while "", " 5", "12x" or a value that
    // overflows int all fall back to the default pace.
    auto [end, error] = std::from_chars(wait_ms.data(), wait_ms.data() + wait_ms.size(), wait);
    if (error != std::errc() || end != wait_ms.data() + wait_ms.size() || wait < 1 || wait > 60'000)
        return {};
    // Slices are at most 250 ms long: 1000 gives 4 slices of 250 ms, and 1001 gives 5 slices of
    // 200 ms because the division drops the remainder.
    int slices = (wait + 249) / 250;
    return {std::chrono::milliseconds(wait / slices), slices};
}

ScanPace game_scan_pace() {
    if (!core::build_config::test_hooks())
        return {};
    const char* wait_ms = std::getenv("TARNWICK_TEST_SCAN_WAIT_MS");
    return wait_ms ? scan_pace_from(wait_ms) : ScanPace{};
}

std::filesystem::path game_scan_proc_root() {
    if (!core::build_config::test_hooks())
        return core::games::PROC_ROOT;
    const char* root = std::getenv("TARNWICK_TEST_PROC_ROOT");
    return root && *root ? root : core::games::PROC_ROOT;
}

nlohmann::json streamer_tools_payload(const std::vector<std::string>& names) {
    return {{"count", names.size()}, {"names", names}};
}

static core::games::ScannerCallbacks scanner_callbacks(const EventLoopProxy& proxy) {
    return {
        .games_detected =
            [games = proxy.clone()](std::vector<core::games::RunningGame> running) {
                games.send(events::GamesDetected{std::move(running)});
            },
        .streamer_tools =
            [tools = proxy.clone()](std::vector<std::string> names) {
                tools.send(events::StreamerTools{std::move(names)});
            },
    };
}

// The "detectable-games" thread's body. A stop (the program ends) leaves the scan unstarted.
static std::optional<core::games::GameScanner>
load_detectable_games(const std::string& origin, const std::filesystem::path& cache_path, ScanPace pace,
                      const std::filesystem::path& proc_root, const EventLoopProxy& proxy,
                      std::stop_token stop) {
    auto loaded = core::games::load_game_index(origin, cache_path, stop);
    // A stop during the load means the program is ending, so no scanner is started.
    if (stop.stop_requested())
        return std::nullopt;
    if (loaded.cache_error)
        TW_WARN(LOG_TARGET, "couldn't save the games list: {}", *loaded.cache_error);
    if (loaded.download_error)
        TW_WARN(LOG_TARGET, "using the saved games list: {}", *loaded.download_error);
    if (loaded.no_list)
        TW_WARN(LOG_TARGET, "game detection is off: no games list");
    TW_INFO(LOG_TARGET, "game detection: {} games known", loaded.games_read);
    // None of the warnings above keeps the scanner from starting.
    auto scanner = core::games::spawn_game_scanner(std::move(loaded.index), scanner_callbacks(proxy), pace, proc_root);
    if (!scanner) {
        TW_WARN(LOG_TARGET, "game detection is off: {}", scanner.error().message);
        return std::nullopt;
    }
    return std::move(*scanner);
}

GameDetection::GameDetection(std::string origin, PageChannel& page, EventLoopProxy proxy)
    : m_origin(std::move(origin)), m_page(page), m_proxy(std::move(proxy)) {}

void GameDetection::start(const std::filesystem::path& cache_path, ScanPace pace) {
    if (m_started)
        return;
    // This is set before the worker starts, so a failed start is not tried again.
    m_started = true;
    // The worker gets copies of everything except this. The process root is read here, on the
    // calling thread, when the lambda is built.
    auto loader = core::Worker::start("detectable-games", [this, origin = m_origin, cache_path, pace,
                                                           proc_root = game_scan_proc_root(),
                                                           proxy = m_proxy](std::stop_token stop) {
        m_scanner = load_detectable_games(origin, cache_path, pace, proc_root, proxy, std::move(stop));
    });
    if (!loader) {
        TW_WARN(LOG_TARGET, "game detection is off: {}", loader.error().message);
        return;
    }
    m_loader = std::move(*loader);
}

void GameDetection::on_streamer_tools(std::vector<std::string> names) {
    if (!names.empty())
        TW_INFO(LOG_TARGET, "streaming programs running: {}", fmt::join(names, ", "));
    m_streamer_tools = std::move(names);
    // The list is sent even when empty, so the page learns that the last program has gone.
    m_page.send_to_page("streamerTools", streamer_tools_payload(m_streamer_tools));
}

void GameDetection::replay_tools() {
    m_page.send_to_page("streamerTools", streamer_tools_payload(m_streamer_tools));
}

} // namespace tarnwick::shell
