// Memory of the game index: a list shaped like the service's (about 9,300 games and 2.9 MB, its
// mix of platforms, launchers, exact names, arguments and aliases) and one just under the 40 MiB
// cap, each loaded the way the program loads it (the saved copy, read on a thread of its own, once
// the download has failed) in a fresh child process. Reports what the index holds afterwards and
// the peak while it was built; rounds alternate between the two lists, medians with their range.
//   bench_games_memory [rounds]
#include "core/games/detectable_games.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnwick::core::games;

namespace {

// A deterministic list in the service's shape; `max_bytes` bounds it, `games` stops it earlier.
std::string list_text(std::size_t games, std::size_t max_bytes) {
    // The seed is fixed, so the text is the same on every run. Both lists start from seed 31, so
    // the list at the cap begins with the same games as the service-shaped one.
    std::mt19937 random(31);
    // chance(p) is true for about p percent of draws, and pick(n) draws an index below n.
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    static const char* const SYLLABLES[] = {"dra", "gon", "star", "fall",  "ri",   "ver", "night", "blade",
                                            "zor", "qua", "tum",  "ember", "iron", "sky", "ward",  "lo"};
    static const char* const COMMON[] = {"game.exe",   "launcher.exe",
                                         "start.exe",  "bin/win64/game.exe",
                                         "client.exe", "unitycrashhandler64.exe",
                                         "play.exe"};
    // A word joins 2 to 4 random syllables.
    auto word = [&] {
        std::string text;
        for (std::size_t i = 0, n = 2 + pick(3); i < n; ++i)
            text += SYLLABLES[pick(std::size(SYLLABLES))];
        return text;
    };
    std::string text = "[";
    for (std::size_t i = 0; i < games; ++i) {
        const std::string stem = word();
        std::string name = stem;
        // Every syllable starts with a lowercase letter, so this subtraction capitalises the first
        // letter of the name.
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        if (chance(50))
            name += " " + word();
        std::string executables;
        // About 8% of games have no executables, and the rest have 1 to 4.
        for (std::size_t e = 0, n = chance(8) ? 0 : 1 + pick(4); e < n; ++e) {
            std::string exe = chance(10) ? COMMON[pick(std::size(COMMON))] : stem + "/" + stem + ".exe";
            // os splits the games into about 75% win32, 10% linux and 15% darwin. Non-Windows
            // entries replace the name with stem.x86_64 or stem.app.
            const int os = static_cast<int>(pick(100));
            const char* platform = os < 75 ? "win32" : os < 85 ? "linux" : "darwin";
            if (os >= 75)
                exe = stem + (os < 85 ? ".x86_64" : ".app");
            if (chance(3))
                exe = ">" + exe;
            executables += fmt::format(R"({}{{"is_launcher":{},"name":"{}","os":"{}"{}}})", e ? "," : "",
                                       chance(2) ? "true" : "false", exe, platform,
                                       chance(1) ? R"(,"arguments":"-launch")" : "");
        }
        std::string aliases;
        // About 35% of games get 1 to 3 aliases, each made of the name plus another word.
        for (std::size_t a = 0, n = chance(35) ? 1 + pick(3) : 0; a < n; ++a)
            aliases += fmt::format(R"({}"{} {}")", a ? "," : "", name, word());
        std::string record = fmt::format(
            R"({}{{"aliases":[{}],"executables":[{}],"hook":true,{}"id":"{}","name":"{}","overlay":{}}})",
            i ? "," : "", aliases, executables,
            chance(90) ? fmt::format(R"("icon_hash":"{:016x}{:016x}",)", random() * 2654435761ull, random())
                       : "",
            1'000'000'000'000'000'000ull + i * 7919, name, chance(30) ? "true" : "false");
        // The + 1 reserves room for the closing ']', so the finished text never exceeds max_bytes.
        // The record that would overflow is dropped, and the list ends there.
        if (text.size() + record.size() + 1 > max_bytes)
            break;
        text += record;
    }
    return text + "]";
}

// Figures travels through a pipe as raw bytes, so it must stay a plain struct of doubles.
struct Figures {
    double games = 0, list_mib = 0, index_mib = 0, heap_held_mib = 0, anon_added_mib = 0, peak_mib = 0,
           load_s = 0;
};

// A field of /proc/self/status in MiB.
double status_mib(const char* key) {
    // Lines look like "Key:   1234 kB". atof starts just past the key and skips the blanks, and
    // the kB value is divided into MiB. A missing file or key gives 0.
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    double kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::string_view(line).starts_with(key))
            kib = std::atof(line + std::strlen(key) + 1);
    if (status)
        std::fclose(status);
    return kib / 1024;
}

// The index's own count, where the index has one.
template <typename Index> double index_mib(const Index& index) {
    // The requires-expression is checked at compile time. An index without memory_bytes reports −1
    // instead of failing to build.
    if constexpr (requires { index.memory_bytes(); })
        return static_cast<double>(index.memory_bytes()) / 1048576;
    return -1;
}

// In a fresh child: the load, as the program's loader thread runs it.
Figures measure(const std::filesystem::path& cache, double list_mib) {
    // Each load runs in a newly forked child, so its heap and peak RSS are not shaped by earlier
    // rounds. The figures come back through the pipe.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset) {
            std::fputs("5", reset); // the peak starts from here
            std::fclose(reset);
        }
        // These baselines are taken after the peak reset and before the load, so the differences
        // below count only the load.
        const double anon_before = status_mib("RssAnon:");
        const std::size_t heap_before = ::mallinfo2().uordblks;
        LoadedGameIndex loaded;
        const auto started = std::chrono::steady_clock::now();
        // Joining right away means load_s includes starting the thread, as it would in the
        // program.
        std::thread loader([&] { loaded = load_game_index("http://127.0.0.1:1", cache); });
        loader.join();
        Figures f;
        f.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        f.games = static_cast<double>(loaded.games_read);
        f.list_mib = list_mib;
        f.index_mib = index_mib(loaded.index);
        // This is heap still in use after the load, minus heap in use before it.
        f.heap_held_mib = static_cast<double>(::mallinfo2().uordblks - heap_before) / 1048576;
        f.anon_added_mib = status_mib("RssAnon:") - anon_before;
        // VmHWM is peak resident memory since the reset above.
        f.peak_mib = status_mib("VmHWM:");
        (void)!::write(pipe_fds[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Figures f;
    // A short read, such as from a child that died, aborts rather than reporting partial figures.
    if (::read(pipe_fds[0], &f, sizeof f) != sizeof f)
        std::abort();
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return f;
}

// Each column pairs a label with a pointer to a Figures member, so report can loop over the
// fields.
struct Column {
    const char* name;
    double Figures::*field;
};

void report(const char* list, const std::vector<Figures>& rounds) {
    const Column columns[] = {{"games", &Figures::games},
                              {"list MiB", &Figures::list_mib},
                              {"index MiB (own count)", &Figures::index_mib},
                              {"heap held MiB", &Figures::heap_held_mib},
                              {"anon added MiB", &Figures::anon_added_mib},
                              {"peak RSS MiB", &Figures::peak_mib},
                              {"load s", &Figures::load_s}};
    fmt::print("{}\n", list);
    for (const auto& column : columns) {
        std::vector<double> values;
        for (const auto& f : rounds)
            values.push_back(f.*column.field);
        std::ranges::sort(values);
        // The median is values[size/2], the upper middle for even counts (index 2 of 4). The range
        // is the smallest to the largest value.
        fmt::print("  {:<22} median {:10.3f}   range {:.3f} .. {:.3f}\n", column.name,
                   values[values.size() / 2], values.front(), values.back());
    }
}

} // namespace

int main(int argc, char** argv) {
    // The default is 3 rounds. A non-numeric or non-positive argument becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Putting the pid in the directory name keeps runs that happen at the same time apart.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("bench-games-memory-{}", ::getpid());
    std::filesystem::create_directories(dir);
    struct List {
        const char* name;
        std::filesystem::path path;
        double mib;
        std::vector<Figures> rounds;
    };
    std::vector<List> lists;
    // The service-shaped list stops at 9300 games with no real byte bound. The other list has no
    // game limit and stops 64 KiB under MAX_GAMES_LIST_BYTES.
    for (auto [name, games, bytes] :
         {std::tuple{"service-shaped list", std::size_t{9300}, std::size_t{1} << 30},
          std::tuple{"list at the cap", std::size_t{1} << 30, MAX_GAMES_LIST_BYTES - 65536}}) {
        const std::string text = list_text(games, bytes);
        auto path = dir / (std::string(name) + ".json");
        FILE* out = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        lists.push_back({name, path, static_cast<double>(text.size()) / 1048576, {}});
    }
    ::malloc_trim(0); // the children start without the texts made here
    // Each round measures every list once, so the lists alternate rather than running all of one
    // first.
    for (int round = 0; round < rounds; ++round)
        for (auto& list : lists)
            list.rounds.push_back(measure(list.path, list.mib));
    for (const auto& list : lists)
        report(list.name, list.rounds);
    // The temporary directory and both list files are removed once reporting is done.
    std::filesystem::remove_all(dir);
}
