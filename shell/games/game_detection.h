#pragma once

#include "core/games/detectable_games.h"
#include "core/games/game_scanner.h"
#include "core/worker.h"
#include "shell/app/user_event.h"
#include "shell/page/page_channel.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Game and streaming-tool detection on the shell's side: the thread that loads the games list and
// starts the scan, and the streaming-program list the page hears of on "streamerTools".
namespace tarnwick::shell {

// The wait between two scans, split into slices of at most 250 ms: `wait_ms` when it is a whole
// number of milliseconds from 1 to 60000, else the shipped 32 slices of 250 ms.
core::games::ScanPace scan_pace_from(std::string_view wait_ms);

// The shipped pace; the test build takes TARNWICK_TEST_SCAN_WAIT_MS when it is set.
core::games::ScanPace game_scan_pace();

// The process table the scan reads: /proc; the test build takes TARNWICK_TEST_PROC_ROOT when it
// is set and not empty (a folder of links to chosen /proc/<pid> entries), so that a test sees its
// own processes only.
std::filesystem::path game_scan_proc_root();

// {"count": n, "names": [...]}
nlohmann::json streamer_tools_payload(const std::vector<std::string>& names);

// Owns the "detectable-games" thread, the scan it starts and the last streaming-program list.
// Main thread only; dropping it stops both threads.
class GameDetection {
  public:
    GameDetection(std::string origin, PageChannel& page, EventLoopProxy proxy);
    GameDetection(const GameDetection&) = delete;
    GameDetection& operator=(const GameDetection&) = delete;

    // Starts the "detectable-games" thread, once: it loads the list (download, else `cache_path`),
    // logs what it got and starts the "game-detection" scan, whose results come back as
    // UserEvent::GamesDetected and UserEvent::StreamerTools. A thread that can't start is logged
    // and detection stays off.
    void start(const std::filesystem::path& cache_path = core::games::games_cache_path(),
               core::games::ScanPace pace = game_scan_pace());

    // UserEvent::StreamerTools: keeps the list and pushes it to the page.
    void on_streamer_tools(std::vector<std::string> names);
    // "tools:replay": the kept list again, also when it is empty.
    void replay_tools();

    const std::vector<std::string>& streamer_tools() const { return m_streamer_tools; }

  private:
    std::string m_origin;
    PageChannel& m_page;
    EventLoopProxy m_proxy;
    std::vector<std::string> m_streamer_tools;
    bool m_started = false;
    // Set by the loader thread, touched here only once it has been joined.
    std::optional<core::games::GameScanner> m_scanner;
    // After the scanner, so that it is joined before the scanner is dropped.
    core::Worker m_loader;
};

} // namespace tarnwick::shell
