#pragma once

#include "core/error.h"
#include "core/games/game_index.h"
#include "core/games/raw_game.h"
#include "core/http.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Finding the web app's API, downloading the detectable-games list, and the copy of the last list
// kept for starts without network.
namespace tarnwick::core::games {

// The list's body is read up to this size and never further.
inline constexpr std::size_t MAX_GAMES_LIST_BYTES = 40 * 1024 * 1024;
// The discovery document is a few lines; a larger one is not read.
inline constexpr std::size_t MAX_DISCOVERY_BYTES = 1024 * 1024;

// `base` without its trailing slashes, then "/api/v9".
std::string join_api_path(std::string_view base);

// The API base from a discovered URL, when it is on the origin's scheme and host (or a subdomain
// of it) and carries no user info; else nothing.
std::optional<std::string> same_site_api_url(std::string_view origin, std::string_view candidate);

// The API base that the origin's discovery document names, else "{origin}/api/v9". Never fails.
std::string api_base_url(std::string_view origin, const HttpAgent& agent);

// Connect within 10 s, then at most 30 s between bytes.
HttpAgentOptions games_list_agent_options();

// Downloads the list from the API of `origin`. The error's message says why (the HTTP client's
// text, the JSON reader's, "The detectable games list isn't a list", or the size cap).
Result<GamesList> fetch_detectable_games(std::string_view origin, const HttpAgent& agent);
Result<GamesList> fetch_detectable_games(std::string_view origin);

// "detectable-games.json" in the configuration directory.
std::filesystem::path games_cache_path();

// The cache as JSON of any kind; it must be a regular file of at most MAX_GAMES_LIST_BYTES.
Result<GamesList> read_games_cache(const std::filesystem::path& path);

// Writes the list as compact JSON, creating the directory first. The text goes to a temporary
// file beside the cache, flushed, and replaces the cache only once it is whole: on a full disk the
// old cache stays as it was and the temporary file is removed. The error names the cache and why.
Result<> write_games_cache(const std::filesystem::path& path, const GamesList& list);

// What loading the list came to, for the caller's log lines.
struct LoadedGameIndex {
    GameIndex index;
    std::size_t games_read = 0;
    std::optional<std::string> download_error; // set when the saved list had to be used
    std::optional<std::string> cache_error;    // set when the download could not be saved
    bool no_list = false;                      // the saved list could not be read either
};

// The whole load, blocking (run it on a worker): download (saving it in the cache) or, when that
// fails, the cache, then the index for Linux. An empty index when neither gives a list. A stop
// ends the download at once, as a download error. The memory the list took is given back to the
// system before it returns.
LoadedGameIndex load_game_index(std::string_view origin,
                                const std::filesystem::path& cache_path = games_cache_path(),
                                std::stop_token stop = {});

} // namespace tarnwick::core::games
