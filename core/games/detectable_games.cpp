/*
 * Works out the API base, downloads the detectable-games list, keeps a copy on disk and loads it.
 * api_base_url asks the origin's discovery document for a base URL and keeps it only if
 * same_site_api_url accepts it; otherwise it uses the origin plus "/api/v9". The list comes
 * through get_capped and must be a JSON array. A good download is written to the cache by
 * temporary file, fsync and rename; a failed one falls back to reading the cache. load_game_index
 * builds the Linux index, records each failure in LoadedGameIndex and then trims the heap.
 */
#include "core/games/detectable_games.h"

#include "core/dirs.h"
#include "core/json_depth.h"
#include "core/text_file.h"
#include "core/unique_fd.h"
#include "core/url/url.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace tarnwick::core::games {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return text;
}

// A GET whose body is kept up to `max_bytes`; a longer body is an error.
Result<std::string> get_capped(const HttpAgent& agent, const std::string& url, std::size_t max_bytes) {
    std::string body;
    bool too_long = false;
    // Returning false stops the stream. The test compares against the room left, so it cannot
    // overflow, because body.size() never passes max_bytes. Example: max 10, body 8, chunk 3 gives
    // 3 > 2, so the body is too long.
    auto response = agent.get_stream(url, {}, std::nullopt, nullptr, [&](std::string_view chunk) {
        if (chunk.size() > max_bytes - body.size()) {
            too_long = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    // Checked before the response, so a body cut at the cap always reports the cap, whatever the
    // response holds.
    if (too_long)
        return make_error("the answer of {} is longer than {} bytes", url, max_bytes);
    if (!response)
        return std::unexpected(response.error().to_error());
    return body;
}

std::optional<std::string> discovered_api_url(std::string_view base, const HttpAgent& agent) {
    // `base` has no trailing slash, so this joins with exactly one slash.
    auto body = get_capped(agent, std::string(base) + "/.well-known/tarnwick/client", MAX_DISCOVERY_BYTES);
    if (!body)
        return std::nullopt;
    // Any failure here (fetch, JSON or shape) gives nothing, and the caller falls back to
    // "{origin}/api/v9".
    auto document = parse_json_bounded(*body);
    if (!document)
        return std::nullopt;
    // The value at "/api/baseUrl".
    if (!document->is_object())
        return std::nullopt;
    auto api = document->find("api");
    if (api == document->end() || !api->is_object())
        return std::nullopt;
    auto value = api->find("baseUrl");
    if (value == api->end() || !value->is_string())
        return std::nullopt;
    return same_site_api_url(base, value->get_ref<const std::string&>());
}

} // namespace

std::string join_api_path(std::string_view base) {
    return std::string(without_trailing_slashes(base)) + "/api/v9";
}

std::optional<std::string> same_site_api_url(std::string_view origin, std::string_view candidate) {
    auto origin_url = url::Url::parse(origin);
    auto candidate_url = url::Url::parse(candidate);
    if (!origin_url || !candidate_url)
        return std::nullopt;
    auto origin_host = origin_url->host();
    auto host = candidate_url->host();
    if (!origin_host || origin_host->empty() || !host || host->empty())
        return std::nullopt;
    if (candidate_url->scheme() != origin_url->scheme())
        return std::nullopt;
    const bool same_host = *host == *origin_host;
    // A subdomain needs at least one label and a dot before the origin's host. Example: origin
    // "tarnwick.chat" (13 chars) and host "api.tarnwick.chat" (17 chars): 17 > 14, the suffix
    // matches, and index 17-13-1 = 3 is '.', so it is accepted. "eviltarnwick.chat" fails the dot
    // test.
    const bool subdomain = host->size() > origin_host->size() + 1 && host->ends_with(*origin_host) &&
                           (*host)[host->size() - origin_host->size() - 1] == '.';
    if (!same_host && !subdomain)
        return std::nullopt;
    if (!candidate_url->username().empty() || !candidate_url->password().empty())
        return std::nullopt;
    return join_api_path(candidate_url->href());
}

std::string api_base_url(std::string_view origin, const HttpAgent& agent) {
    std::string_view base = without_trailing_slashes(origin);
    if (auto discovered = discovered_api_url(base, agent))
        return *discovered;
    return join_api_path(base);
}

HttpAgentOptions games_list_agent_options() {
    return HttpAgentOptions{std::chrono::seconds(10), std::chrono::seconds(30)};
}

Result<GamesList> fetch_detectable_games(std::string_view origin, const HttpAgent& agent) {
    // The same agent serves both the discovery request and the list request.
    const std::string url = api_base_url(origin, agent) + "/applications/detectable";
    auto body = TRY(get_capped(agent, url, MAX_GAMES_LIST_BYTES));
    auto list = TRY(parse_games_list(body));
    // parse_games_list accepts any JSON. Only a download must be an array; a cache that is not an
    // array reaches build_game_index, which makes an empty index from it.
    if (!list.value.is_array())
        return make_error("The detectable games list isn't a list");
    return list;
}

Result<GamesList> fetch_detectable_games(std::string_view origin) {
    return fetch_detectable_games(origin, HttpAgent(games_list_agent_options()));
}

std::filesystem::path games_cache_path() {
    return config_dir() / "detectable-games.json";
}

Result<GamesList> read_games_cache(const std::filesystem::path& path) {
    auto bytes = TRY(read_file(path, MAX_GAMES_LIST_BYTES));
    return parse_games_list(bytes);
}

Result<> write_games_cache(const std::filesystem::path& path, const GamesList& list) {
    std::error_code ignored; // a directory that can't be made shows at the open below
    std::filesystem::create_directories(path.parent_path(), ignored);
    // One writer per process; the pid keeps two instances from writing into one temporary file.
    auto temporary = path;
    // For example "detectable-games.json.1234.tmp" beside the cache.
    temporary += fmt::format(".{}.tmp", ::getpid());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        return make_error("cannot write {}: {}", path.string(), std::strerror(errno));
    const std::string text = list.value.dump();
    // Flushed before the rename, so that after a crash the cache is the old list or the whole new one.
    bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    // errno is taken at once, before close or unlink can overwrite it.
    int error = written ? 0 : errno;
    // A close error is reported only when nothing failed earlier, so the first cause is the one
    // named.
    if (fd.close() != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return make_error("cannot write {}: {}", path.string(), std::strerror(error));
    }
    // The directory fsync makes the rename itself durable. Its failure is not reported, and an
    // empty parent means the current directory.
    if (UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir)
        ::fsync(dir.get());
    return {};
}

// The download or the cache, as the list: the text and its parse are freed on return.
static Result<GamesList> fetch_or_read_cached(std::string_view origin,
                                              const std::filesystem::path& cache_path, std::stop_token stop,
                                              LoadedGameIndex& loaded) {
    auto options = games_list_agent_options();
    // A stop therefore reaches the HTTP agent and ends the download.
    options.stop = std::move(stop);
    auto list = fetch_detectable_games(origin, HttpAgent(options));
    if (list) {
        // A failed save does not fail the load; the fresh list is still returned.
        if (auto saved = write_games_cache(cache_path, *list); !saved)
            loaded.cache_error = std::move(saved.error().message);
        return list;
    }
    loaded.download_error = std::move(list.error().message);
    // download_error stays set even when the cache then reads fine.
    list = read_games_cache(cache_path);
    loaded.no_list = !list.has_value();
    return list;
}

LoadedGameIndex load_game_index(std::string_view origin, const std::filesystem::path& cache_path,
                                std::stop_token stop) {
    LoadedGameIndex loaded;
    {
        auto list = fetch_or_read_cached(origin, cache_path, std::move(stop), loaded);
        if (list) {
            auto built = build_game_index(*list, TargetOs::Linux);
            loaded.index = std::move(built.index);
            loaded.games_read = built.games_read;
        }
    }
    // The parse of a large list takes many times the index's size; what it freed would otherwise
    // stay with this thread's arena for the life of the program.
    ::malloc_trim(0);
    return loaded;
}

} // namespace tarnwick::core::games
