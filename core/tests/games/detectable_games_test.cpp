/*
 * Tests the download, checking, caching and loading of the detectable games list against a
 * loopback HTTP server that plays the web app. FakeApi answers a discovery document and the list
 * route, both set by each test and read under a mutex, and logs the Host header and path of every
 * list request so a test can tell which host the client really asked. The download tests drive
 * fetch_detectable_games and api_base_url through good, refused and malformed answers. The load
 * tests pair load_game_index with a cache file in a temporary directory. The cache test runs
 * write_games_cache in a forked child under a file size limit to make a write fail partway.
 */
#include "core/games/detectable_games.h"
#include "core/tests/file_size_limit.h"
#include "core/tests/loopback_server.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace tarnwick::core;
using namespace tarnwick::core::games;
using tarnwick::core::testing::LoopbackServer;

namespace {

// Two games, one with a numeric id and one with a string id and no executables; the load test
// expects two games read from it and a cache holding its parsed-then-dumped form.
constexpr std::string_view LIST = R"([{"id": 1, "name": "One", "executables": [{"name": "one"}]},
                                     {"id": "2", "name": "Two", "executables": []}])";

// The web app's server: a discovery document and the list, both set by the test, and the host and
// path of every list request.
class FakeApi {
  public:
    LoopbackServer loopback;
    // Taken by both handlers, which run on the server's own threads, while they read the settings
    // and log requests.
    std::mutex mutex;
    // Discovery answers 404 until a test sets it, and with that the list is fetched from the
    // origin's own /api/v9, as the trailing-slash test shows.
    int discovery_status = 404;
    std::string discovery;
    int list_status = 200;
    std::string list{LIST};
    std::vector<std::string> list_requests; // "host path"

    FakeApi() {
        loopback.server.Get("/.well-known/tarnwick/client",
                            [this](const httplib::Request&, httplib::Response& res) {
                                std::lock_guard lock(mutex);
                                res.status = discovery_status;
                                res.set_content(discovery, "application/json");
                            });
        // The optional prefix group lets any path sit before /api/v9, so a discovered base URL
        // with a path would still reach this handler; each hit is logged before the status is
        // applied.
        loopback.server.Get(R"((/.*)?/api/v9/applications/detectable)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                                std::lock_guard lock(mutex);
                                list_requests.push_back(req.get_header_value("Host") + " " + req.path);
                                res.status = list_status;
                                // On 302 a Location pointing back at this same route is added, so
                                // a client that followed it would get a real list.
                                if (list_status == 302)
                                    res.set_header("Location", "/api/v9/applications/detectable");
                                res.set_content(list, "application/json");
                            });
        // Started only after both routes are registered, so no request can arrive before its
        // handler exists.
        loopback.start();
    }

    std::string origin() const { return loopback.origin(); }
    std::string localhost() const { return "http://localhost:" + std::to_string(loopback.port()); }
};

} // namespace

TEST(GamesApi, JoinApiPath) {
    // Any number of trailing slashes on the origin collapses to a single separator before /api/v9.
    EXPECT_EQ(join_api_path("https://tarnwick.chat"), "https://tarnwick.chat/api/v9");
    EXPECT_EQ(join_api_path("https://tarnwick.chat///"), "https://tarnwick.chat/api/v9");
}

TEST(GamesApi, SameSiteApiUrl) {
    struct Case {
        std::string_view candidate;
        std::optional<std::string> base;
    };
    // A candidate passes only over https, on the base's host or a subdomain of it, with any port
    // and no user info; the host is lowercased and a path is kept with /api/v9 after it. Hosts
    // that merely end or begin with the site's name, or only its last label, are refused.
    const Case cases[] = {
        {"https://api.tarnwick.chat", "https://api.tarnwick.chat/api/v9"},
        {"https://api.tarnwick.chat/", "https://api.tarnwick.chat/api/v9"},
        {"https://API.Tarnwick.Chat/v2/", "https://api.tarnwick.chat/v2/api/v9"},
        {"https://tarnwick.chat:8443/x", "https://tarnwick.chat:8443/x/api/v9"},
        {"http://api.tarnwick.chat", std::nullopt},
        {"https://tarnwick.chat.example.com", std::nullopt},
        {"https://eviltarnwick.chat", std::nullopt},
        {"https://chat", std::nullopt},
        {"https://user@api.tarnwick.chat", std::nullopt},
        {"https://:secret@api.tarnwick.chat", std::nullopt},
        {"mailto:someone@tarnwick.chat", std::nullopt},
        {"api.tarnwick.chat", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_site_api_url("https://tarnwick.chat", c.candidate), c.base) << c.candidate;
    // If the base itself does not parse as an origin, every candidate is refused.
    EXPECT_FALSE(same_site_api_url("not an origin", "https://api.tarnwick.chat"));
}

TEST(GamesDownload, OriginWithTrailingSlashAndNoDiscovery) {
    FakeApi api;
    auto list = fetch_detectable_games(api.origin() + "/");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->value.size(), 2u);
    ASSERT_EQ(api.list_requests.size(), 1u);
    EXPECT_EQ(api.list_requests[0],
              "127.0.0.1:" + std::to_string(api.loopback.port()) + " /api/v9/applications/detectable");
}

TEST(GamesDownload, DiscoveredSubdomain) {
    FakeApi api;
    for (std::string suffix : {"", "/"}) {
        api.discovery =
            R"({"api": {"baseUrl": ")" + api.localhost().replace(7, 0, "api.") + suffix + R"("}})";
        api.discovery_status = 200;
        api.list_requests.clear();
        ASSERT_TRUE(fetch_detectable_games(api.localhost())) << suffix;
        ASSERT_EQ(api.list_requests.size(), 1u);
        EXPECT_EQ(api.list_requests[0], "api.localhost:" + std::to_string(api.loopback.port()) +
                                            " /api/v9/applications/detectable");
    }
}

TEST(GamesDownload, RefusedDiscoveryFallsBackToTheDefault) {
    FakeApi api;
    const std::string port = std::to_string(api.loopback.port());
    struct Case {
        int status;
        std::string document;
    };
    // Each document is refused in turn: a non-string baseUrl, an https URL when the origin is
    // http, user info, a foreign host, api not being an object, text that isn't JSON, and a good
    // URL behind a 500.
    const Case cases[] = {
        {200, R"({"api": {"baseUrl": 5}})"},
        {200, R"({"api": {"baseUrl": "https://api.localhost:)" + port + R"("}})"},
        {200, R"({"api": {"baseUrl": "http://user@api.localhost:)" + port + R"("}})"},
        {200, R"({"api": {"baseUrl": "http://localhost.example:)" + port + R"("}})"},
        {200, R"({"api": "http://api.localhost"})"},
        {200, "not json"},
        {500, R"({"api": {"baseUrl": "http://api.localhost:)" + port + R"("}})"},
    };
    for (const auto& c : cases) {
        api.discovery_status = c.status;
        api.discovery = c.document;
        // The agent gets the same options the list download uses, so discovery is judged as the
        // real download would see it.
        EXPECT_EQ(api_base_url(api.localhost(), HttpAgent(games_list_agent_options())),
                  api.localhost() + "/api/v9")
            << c.document;
    }
    // With the other scheme's URL, the list still comes from the origin.
    api.discovery = cases[1].document;
    // The https base URL is refused, so the logged Host must be plain localhost and not
    // api.localhost.
    api.list_requests.clear();
    ASSERT_TRUE(fetch_detectable_games(api.localhost()));
    EXPECT_EQ(api.list_requests.at(0), "localhost:" + port + " /api/v9/applications/detectable");
}

TEST(GamesDownload, BadAnswersFail) {
    FakeApi api;
    struct Case {
        int status;
        std::string body;
        std::string_view message;
    };
    // Errors are matched by substring. The last body is 41 × 1024 × 1024 = 41 943 040 spaces plus
    // two brackets, 41 943 042 bytes, just past the limit named in the message.
    const Case cases[] = {
        {200, R"({"games": []})", "The detectable games list isn't a list"},
        {200, "[1, 2", "parse error"},
        {500, std::string(LIST), "500"},
        {302, std::string(LIST), "parse error"}, // a redirect is the answer, not followed
        {200, "[" + std::string(41 * 1024 * 1024, ' ') + "]", "longer than 41943040 bytes"},
    };
    for (const auto& c : cases) {
        api.list_status = c.status;
        // For 302 the body is swapped for non-JSON, so a client that followed Location to the LIST
        // route would succeed and fail this case.
        api.list = c.status == 302 ? "<a>moved</a>" : c.body;
        auto list = fetch_detectable_games(api.origin());
        ASSERT_FALSE(list) << c.body.substr(0, 40);
        EXPECT_NE(list.error().message.find(c.message), std::string::npos) << list.error().message;
    }
}

TEST(GamesLoad, DownloadIsSavedAndUsedWhenTheNextOneFails) {
    FakeApi api;
    TempDir dir;
    // The cache sits under two folders that don't exist yet, so saving must create them.
    const auto cache = dir.path() / "config" / "deeper" / "detectable-games.json";
    auto first = load_game_index(api.origin(), cache);
    EXPECT_FALSE(first.download_error);
    EXPECT_FALSE(first.no_list);
    EXPECT_EQ(first.games_read, 2u);
    auto saved = read_file(cache);
    ASSERT_TRUE(saved);
    // The cache holds the compact dump of the parsed list, not the server's bytes as sent.
    EXPECT_EQ(*saved, nlohmann::json::parse(LIST).dump());

    // A well-formed answer of the wrong shape makes the second download fail, yet the index still
    // comes from the cache, with its two games and the key "one".
    api.list = R"({"games": []})";
    auto second = load_game_index(api.origin(), cache);
    EXPECT_EQ(second.download_error, "The detectable games list isn't a list");
    EXPECT_FALSE(second.no_list);
    EXPECT_EQ(second.games_read, 2u);
    EXPECT_TRUE(second.index.has_key("one"));
    EXPECT_EQ(*read_file(cache), *saved); // a failed download leaves the cache alone
}

TEST(GamesLoad, NoNetworkAndNoUsableCache) {
    TempDir dir;
    const auto cache = dir.path() / "detectable-games.json";
    // Four cache states that give no list: missing, not JSON, a FIFO and a directory.
    auto setups = std::vector<std::function<void()>>{
        [] {},
        [&] { ASSERT_TRUE(write_file(cache, "not json")); },
        [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); },
        [&] { std::filesystem::create_directory(cache); },
    };
    for (std::size_t i = 0; i < setups.size(); ++i) {
        // remove_all clears whatever the previous setup left, the directory included.
        std::filesystem::remove_all(cache);
        setups[i]();
        // The test expects this origin to fail, and the error must name its host and port.
        auto loaded = load_game_index("http://127.0.0.1:1", cache);
        ASSERT_TRUE(loaded.download_error) << i;
        EXPECT_NE(loaded.download_error->find("127.0.0.1:1"), std::string::npos) << *loaded.download_error;
        EXPECT_TRUE(loaded.no_list) << i;
        EXPECT_EQ(loaded.games_read, 0u);
        EXPECT_TRUE(loaded.index.empty());
    }
    // A saved value that is not an array is a list that gives no games.
    std::filesystem::remove_all(cache);
    ASSERT_TRUE(write_file(cache, R"({"a": 1})"));
    auto loaded = load_game_index("http://127.0.0.1:1", cache);
    EXPECT_FALSE(loaded.no_list);
    EXPECT_EQ(loaded.games_read, 0u);
}

// A list that doesn't fit on the disk: the old cache stays whole and valid, the error names the
// cache and the reason, and nothing is left beside it. A list that fits then replaces it.
TEST(GamesCache, ANewListReplacesTheCacheOnlyOnceItIsWhollyWritten) {
    TempDir dir;
    const auto cache = dir.path() / "detectable-games.json";
    // The old cache holds three games, so keeping it whole is checked by value as well as by
    // bytes.
    auto old_list = parse_games_list(R"([{"id": "1", "name": "A"}, {"id": "2"}, {"id": "3"}])");
    ASSERT_TRUE(old_list);
    ASSERT_TRUE(write_games_cache(cache, *old_list));
    const auto old_bytes = read_file(cache);
    ASSERT_TRUE(old_bytes);

    // The ternary puts a comma before every element but the first, giving 20 000 games.
    std::string big = "[";
    for (int i = 0; i < 20000; ++i)
        big += fmt::format(R"({}{{"id": "{}", "name": "Game {}", "executables": [{{"name": "game{}"}}]}})",
                           i ? "," : "", i, i, i);
    big += "]";
    auto big_list = parse_games_list(big);
    ASSERT_TRUE(big_list);
    // More than 500 000 bytes dumped, far past the 64 KiB the child may write, so the save must
    // fail partway.
    ASSERT_GT(big_list->value.dump().size(), 500'000u);

    // The limit binds only the forked child. Exit 0 means the save reported failure and 1 that it
    // claimed success; the message comes back over the pipe.
    auto outcome = run_with_file_size_limit(64 * 1024, [&](int out) {
        auto saved = write_games_cache(cache, *big_list);
        std::string message = saved ? "saved" : saved.error().message;
        (void)write_all(out, message);
        return saved ? 1 : 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    // The error is the cache path plus strerror(EFBIG), the errno a write gets past RLIMIT_FSIZE
    // once SIGXFSZ is ignored.
    EXPECT_EQ(outcome.output, "cannot write " + cache.string() + ": " + std::strerror(EFBIG));
    // Read back with the list's size cap and compared byte for byte, so a truncated or partly
    // overwritten cache fails.
    auto now = read_file(cache, MAX_GAMES_LIST_BYTES).value_or("");
    EXPECT_TRUE(now == *old_bytes) << "the old cache became " << now.size() << " bytes";
    auto kept = read_games_cache(cache);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, old_list->value);
    // Lists every name in the directory, so a temporary file left behind by the failed write shows
    // up as a second entry.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        return names;
    };
    EXPECT_EQ(entries(), std::vector<std::string>{"detectable-games.json"});

    // Without the limit the same list saves whole, and again only the cache file remains.
    ASSERT_TRUE(write_games_cache(cache, *big_list));
    EXPECT_EQ(read_games_cache(cache)->value, big_list->value);
    EXPECT_EQ(entries(), std::vector<std::string>{"detectable-games.json"});
}
