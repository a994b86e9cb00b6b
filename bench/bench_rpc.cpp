// Round trip of one SET_ACTIVITY on the rich-presence socket after the handshake: client write,
// server read, validation, normalisation, callback, reply, client read. The server's clock moves
// on by a second at every reading, so no update is refused by the rate limit.
#include "core/rpc/frame.h"
#include "core/rpc/server.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace tarnwick::core::rpc;
using nlohmann::json;

static std::string start_server() {
    // Lives until the benchmark ends; its threads are joined at exit.
    static const RunningServer server = [] {
        char directory[] = "/tmp/tw-bench-rpc-XXXXXX";
        if (!::mkdtemp(directory))
            std::abort();
        ::setenv("XDG_RUNTIME_DIR", directory, 1);
        auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
        MonotonicClock clock = [ticks] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks));
        };
        auto callback = std::make_shared<const std::function<void(RpcActivity)>>(
            [](RpcActivity update) { benchmark::DoNotOptimize(update); });
        auto started = start_rpc_server(callback, clock);
        if (!started)
            std::abort();
        return std::move(*started);
    }();
    return server.path();
}

static int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

static void round_trip(int fd, const std::string& request) {
    if (!tarnwick::core::send_all(fd, request))
        std::abort();
    if (!read_frame(fd))
        std::abort();
}

static void BM_SetActivityRoundTrip(benchmark::State& state) {
    int fd = connect_to(start_server());
    round_trip(fd, encode_frame(Opcode::Handshake, {{"v", 1}, {"client_id", "123456789012345678"}}));
    json activity = {{"details", "Ranked match"},
                     {"state", "In a group"},
                     {"timestamps", {{"start", 1765000000}}},
                     {"assets", {{"large_image", "map_dust"}, {"large_text", "Dust"}}},
                     {"party", {{"id", "lobby-1"}, {"size", {2, 5}}}},
                     {"buttons", {{{"label", "Join"}, {"url", "https://play.example.com/join/1"}}}},
                     {"instance", false}};
    std::string request = encode_frame(
        Opcode::Frame,
        {{"cmd", "SET_ACTIVITY"}, {"nonce", "1"}, {"args", {{"pid", 4242}, {"activity", activity}}}});

    std::vector<double> micros;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        round_trip(fd, request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::ranges::sort(micros);
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    ::close(fd);
}
BENCHMARK(BM_SetActivityRoundTrip)->MinTime(1.0);

BENCHMARK_MAIN();
