/*
 * Tests how the games list is parsed, how each record is read, how an index keyed by executable
 * name is built for a target OS, and how a scanned process is matched to a game, plus how
 * streaming tools are named. The helpers parse a list and build a Linux index. matched_id wraps a
 * path, an optional command line and a realness flag in a ScannedProcess and gives back the
 * matched game's id. Most tests are tables of cases, each failure printing the input that caused
 * it.
 */
#include "core/games/game_index.h"
#include "core/games/process_scan.h"
#include "core/games/streaming_tools.h"

#include <gtest/gtest.h>

using namespace tarnwick::core::games;

namespace {

// A parse error fails the current test but still returns an empty list, so the caller goes on
// without touching an error value.
GamesList parse(std::string_view text) {
    auto list = parse_games_list(text);
    EXPECT_TRUE(list) << text;
    return list ? std::move(*list) : GamesList{};
}

BuiltGameIndex index_of(std::string_view text) {
    return build_game_index(parse(text), TargetOs::Linux);
}

// path_is_real false stands for a bare process name such as "java" or "rungame" in the cases
// below, which the rules treat more strictly than a full path.
std::optional<std::string> matched_id(const GameIndex& index, std::string path,
                                      std::optional<std::string> command_line, bool path_is_real) {
    auto game =
        match_process(index, ScannedProcess{std::move(path), std::move(command_line), 1, path_is_real});
    return game ? std::optional(game->id) : std::nullopt;
}

} // namespace

TEST(GameRecords, ReadByKeyOrPosition) {
    struct Case {
        std::string_view element;
        bool reads;
    };
    // Object records may leave keys out or null, and keys the reader doesn't use, even repeated,
    // are ignored. A present executables must be an array, is_launcher a boolean, name and icon
    // strings, and a used key may not repeat. Array records need exactly five positions, an
    // executable array four with a boolean third.
    const Case cases[] = {
        {R"({"id": 1, "name": "a"})", true}, // no executables: an empty list
        {R"({"id": 1, "name": "a", "executables": null})", false},
        {R"({"id": 1, "name": "a", "executables": {}})", false},
        {R"({"id": 1, "name": "a", "executables": [{"name": "a", "is_launcher": null}]})", false},
        {R"({"id": 1, "name": "a", "executables": [{"name": "a", "is_launcher": 1}]})", false},
        {R"({"id": 1, "name": "a", "executables": [7]})", false},
        {R"({"id": 1, "name": 5})", false},
        {R"({"id": 1, "name": "a", "icon": []})", false},
        {R"({"id": null, "name": null, "icon_hash": null, "Name": 5, "extra": {"k": 1, "k": 2}})", true},
        {R"({"id": 1, "name": "a", "name": "b"})", false},
        {R"({"id": 1, "name": "a", "executables": [{"os": "linux", "os": "linux"}]})", false},
        {R"(["1", "n", [["g.exe", null, false, null]], null, null])", true},
        {R"(["1", "n", [{"name": "g", "name": "h"}], null, null])", false},
        {R"(["1", "n", [["g.exe", null, null, null]], null, null])", false},
        {R"(["1", "n", [], null])", false},
        {R"(["1", "n", [["g.exe", null, false]], null, null])", false},
        {R"("game")", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        // Each element is wrapped in a one-element list and read at position 0.
        auto list = parse(std::string("[").append(c.element).append("]"));
        EXPECT_EQ(read_raw_game(list, 0).has_value(), c.reads) << c.element;
    }
}

TEST(GameRecords, FieldsComeThroughAndRepeatsStayWithTheirElement) {
    // A bad first element fails alone; the elements after it in the same list still read.
    auto list = parse(R"([
        {"name": "a", "name": "b"},
        ["7", "Seven", [[">X.exe", "win32", true, "-x"]], "h", "i"],
        {"id": null, "name": "", "executables": [{"name": "y"}]}
    ])");
    EXPECT_FALSE(read_raw_game(list, 0));
    // Array positions are id, name, executables, icon_hash and icon; an executable array holds
    // name, os, is_launcher and arguments. The leading ">" is kept at this stage.
    auto seven = read_raw_game(list, 1);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->id, nlohmann::json("7"));
    EXPECT_EQ(seven->name, "Seven");
    ASSERT_EQ(seven->executables.size(), 1u);
    EXPECT_EQ(seven->executables[0].name, ">X.exe");
    EXPECT_EQ(seven->executables[0].os, "win32");
    EXPECT_TRUE(seven->executables[0].is_launcher);
    EXPECT_EQ(seven->executables[0].arguments, "-x");
    EXPECT_EQ(seven->icon_hash, "h");
    EXPECT_EQ(seven->icon, "i");
    auto third = read_raw_game(list, 2);
    ASSERT_TRUE(third);
    // A null id reads as absent, while an empty name is kept as an empty string.
    EXPECT_FALSE(third->id);
    EXPECT_EQ(third->name, "");
}

TEST(GameRecords, DeepNestingIsRefusedWithoutRecursion) {
    // 40 MiB of "[" must be refused with an error naming the nesting, not a stack overflow;
    // trailing text after a value and empty input fail too.
    std::string deep(40 * 1024 * 1024, '[');
    auto list = parse_games_list(deep);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message.find("nested deeper"), std::string::npos);
    EXPECT_FALSE(parse_games_list("[1] x"));
    EXPECT_FALSE(parse_games_list(""));
}

TEST(GameIndexBuild, IdsNamesAndIconHashes) {
    auto built = index_of(R"([
        {"id": 1234, "name": "Number", "executables": [{"name": "number"}], "icon": "abc"},
        {"id": -5, "name": "Negative", "executables": [{"name": "negative"}], "icon_hash": "", "icon": "abc"},
        {"id": "", "name": "Empty id", "executables": [{"name": "empty"}]},
        {"id": true, "name": "Bool id", "executables": [{"name": "bool"}]},
        {"id": [1], "name": "Array id", "executables": [{"name": "array"}]},
        {"id": "s", "executables": [{"name": "noname"}]},
        {"id": "t", "name": "", "executables": [{"name": "Steam.exe"}, {"name": "x", "is_launcher": true}],
         "icon_hash": "h", "icon": "i"},
        {"id": "u", "name": "Broken", "executables": [{"name": "broken", "is_launcher": null}]}
    ])");
    // Only three of the eight elements count as read, and only two keys are made.
    EXPECT_EQ(built.games_read, 3u);
    const GameIndex& index = built.index;
    EXPECT_EQ(index.key_count(), 2u); // "steam.exe" is a launcher; "x" is one; the rest are skipped
    ASSERT_TRUE(index.has_key("number"));
    const GameInfo number = index.game_of(index.entries_under("number").front());
    // A numeric id comes out as its decimal text, and icon gives "abc" when icon_hash is absent.
    EXPECT_EQ(number, (GameInfo{"1234", "Number", "abc"}));
    const GameInfo negative = index.game_of(index.entries_under("negative").front());
    // Here icon_hash is present but empty and the third field is nullopt although icon is "abc",
    // so a present icon_hash decides it.
    EXPECT_EQ(negative, (GameInfo{"-5", "Negative", std::nullopt}));
}

TEST(GameIndexBuild, HugeNamesAreOrdinaryText) {
    const std::string huge(1'000'000, 'Q');
    // Names of a million characters are neither cut nor refused, and still match a real path
    // ending in one.
    auto built = index_of(R"([{"id": "big", "name": ")" + huge + R"(", "executables": [{"name": ")" + huge +
                          R"("}]}])");
    EXPECT_EQ(built.games_read, 1u);
    auto game = match_process(built.index, ScannedProcess{"/opt/" + huge, std::nullopt, 1, true});
    ASSERT_TRUE(game);
    EXPECT_EQ(game->name.size(), huge.size());
}

TEST(GameIndexBuild, ExecutableKeysAndFlags) {
    // ">Games\\Foo.EXE" becomes key "foo.exe" with exe_name "games/foo.exe": the leading ">" sets
    // exact_name and is dropped, backslashes become slashes, case is lowered and the key is the
    // last part. The darwin entry, "games/" and a bare ">" give no key on Linux.
    auto built = index_of(R"([{"id": "g", "name": "G", "executables": [
        {"name": ">Games\\Foo.EXE", "os": "win32"},
        {"name": "Bin/Run", "os": "linux", "arguments": "-Mode"},
        {"name": "mac", "os": "darwin"},
        {"name": "games/", "os": null},
        {"name": ">"}
    ]}])");
    const GameIndex& index = built.index;
    EXPECT_EQ(index.key_count(), 2u);
    ASSERT_TRUE(index.has_key("foo.exe") && index.has_key("run"));
    const IndexEntry& foo = index.entries_under("foo.exe").front();
    EXPECT_EQ(index.exe_name(foo), "games/foo.exe");
    EXPECT_TRUE(foo.exact_name);
    EXPECT_TRUE(foo.windows_only);
    EXPECT_EQ(index.arguments(foo), std::nullopt);
    const IndexEntry& run = index.entries_under("run").front();
    EXPECT_EQ(index.exe_name(run), "bin/run");
    // Arguments keep their case while names are lowered.
    EXPECT_EQ(index.arguments(run), "-Mode");
    EXPECT_FALSE(run.exact_name || run.windows_only);

    // For a Mac target win32 entries are dropped, where Linux keeps them marked windows_only;
    // darwin and os-less entries stay.
    auto for_mac = build_game_index(parse(R"([{"id": "g", "name": "G", "executables": [
        {"name": "win", "os": "win32"}, {"name": "mac", "os": "darwin"}, {"name": "any"}]}])"),
                                    TargetOs::Mac);
    EXPECT_FALSE(for_mac.index.has_key("win"));
    ASSERT_TRUE(for_mac.index.has_key("mac"));
    EXPECT_FALSE(for_mac.index.entries_under("mac").front().windows_only);
    EXPECT_TRUE(for_mac.index.has_key("any"));
}

TEST(GameIndexBuild, MinecraftChoice) {
    struct Case {
        std::string_view list;
        std::optional<std::string> minecraft;
    };
    // An executable whose arguments name the client main class wins over a game merely named
    // Minecraft. Otherwise a name equal to Minecraft after trimming whitespace, the ideographic
    // space and newline included, and ignoring case is chosen, the first in the list winning; a
    // list that is an object gives nothing.
    const Case cases[] = {
        {R"([{"id": "n", "name": " Minecraft "},
             {"id": "a1", "name": "A1", "executables": [{"name": "x", "is_launcher": true,
                                                        "arguments": "-cp net.minecraft.client.main.Main"}]},
             {"id": "a2", "name": "A2", "executables": [{"arguments": "net.minecraft.client.main.Main"}]}])",
         "a1"},
        {R"([{"id": "x", "name": "Minecraft Dungeons"}, {"id": "m", "name": "\u3000MINECRAFT\n"},
             {"id": "k", "name": "minecraft"}])",
         "m"},
        {R"([{"id": "x", "name": "Mine craft"}])", std::nullopt},
        {R"({"id": "m", "name": "Minecraft"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto built = index_of(c.list);
        std::optional<std::string> chosen;
        if (auto minecraft = built.index.minecraft())
            chosen = built.index.game_info(*minecraft).id;
        EXPECT_EQ(chosen, c.minecraft) << c.list;
    }
}

TEST(GameMatching, ArchitectureVariants) {
    using V = std::vector<std::string>;
    // The name as given comes first, then forms with an architecture suffix before the extension
    // removed; a name with none gives only itself.
    EXPECT_EQ(arch_name_variants("game64.exe"), (V{"game64.exe", "game.exe"}));
    EXPECT_EQ(arch_name_variants("game_64.exe"), (V{"game_64.exe", "game_.exe", "game.exe"}));
    EXPECT_EQ(arch_name_variants("app.x64.exe"), (V{"app.x64.exe", "app.x.exe", "app.exe", "app..exe"}));
    EXPECT_EQ(arch_name_variants("plain"), (V{"plain"}));
}

TEST(GameMatching, Rules) {
    auto built = index_of(R"([
        {"id": "mc", "name": "Minecraft", "executables": [{"name": "minecraft.exe", "os": "win32"}]},
        {"id": "g", "name": "Game", "executables": [{"name": "game.exe"}]},
        {"id": "bin", "name": "Bin", "executables": [{"name": "bin/rungame"}]},
        {"id": "deep", "name": "Deep", "executables": [{"name": "x/bin/rungame"}]},
        {"id": "plain", "name": "Plain", "executables": [{"name": "tool"}]},
        {"id": "srv", "name": "Server", "executables": [{"name": "tool", "arguments": "-mode=server"}]},
        {"id": "a", "name": "A", "executables": [{"name": "shared"}]},
        {"id": "b", "name": "B", "executables": [{"name": "shared"}]},
        {"id": "win", "name": "Win", "executables": [{"name": "winonly", "os": "win32"},
                                                   {"name": "WinExe.exe", "os": "win32"}]},
        {"id": "app", "name": "App", "executables": [{"name": "Foo.app"}]},
        {"id": "exact", "name": "Exact", "executables": [{"name": ">Exact.exe"}]},
        {"id": "uni", "name": "Unicode", "executables": [{"name": "ÄPFEL.EXE"}]},
        {"id": "jv", "name": "Java named", "executables": [{"name": "java"}, {"name": "sub/java"}]}
    ])");
    const GameIndex& index = built.index;
    struct Case {
        std::string path;
        std::optional<std::string> command_line;
        bool real;
        std::optional<std::string> expected;
    };
    // A real Java path, which is not itself listed, so only the Minecraft rules or a listed path
    // can match it.
    const std::string java = "/usr/lib/jvm/bin/java";
    // Steam launchers never match. Game64.exe reaches game.exe through a variant, but an exact ">"
    // name takes no variants, so exact64.exe misses. A Unicode name matches across case.
    const Case cases[] = {
        {"", std::nullopt, false, std::nullopt},
        {"/opt/Steam/steam", std::nullopt, true, std::nullopt},
        {"C:\\Games\\STEAM.EXE", std::nullopt, true, std::nullopt},
        // Java: markers, or "--assetIndex" with a token or a game directory.
        {java, "java --assetIndex 17 --gameDir /home/u/.mc", true, "mc"},
        {java, "java --assetIndex 17 --accessToken t", true, "mc"},
        {java, "java -Dminecraft.launcher.brand=x", true, "mc"},
        {java, "java cpw.mods.modlauncher.Launcher", true, "mc"},
        {"java", "java net.minecraft.launchwrapper.Launch", false, "mc"},
        {java, "java --assetIndex 17", true, std::nullopt},
        {java, "java NET.MINECRAFT.CLIENT.MAIN.MAIN", true, std::nullopt},
        {java, std::nullopt, true, std::nullopt},
        {"java", "java -jar x.jar", false, std::nullopt},
        {"/opt/sub/java", "java", true, "jv"}, // a listed path still matches a real Java path
        // Architecture variants, ".app" components, exact names.
        {"/opt/game/Game64.exe", std::nullopt, true, "g"},
        {"/opt/game/game_x64.exe", std::nullopt, true, std::nullopt},
        {"/Applications/Foo.app/Contents/MacOS/foo", std::nullopt, true, "app"},
        {"/x/exact.exe", std::nullopt, true, "exact"},
        {"/x/exact64.exe", std::nullopt, true, std::nullopt},
        {"/x/äpfel.exe", std::nullopt, true, "uni"},
        // Entries with a directory: the path must end with it; the longest one wins.
        {"/opt/y/bin/rungame", std::nullopt, true, "bin"},
        {"/opt/x/bin/rungame", std::nullopt, true, "deep"},
        {"/opt/x/rungame", std::nullopt, true, std::nullopt},
        {"rungame", std::nullopt, false, std::nullopt}, // two games hit
        // Arguments beat a plain entry; a name-only process needs a single hit game.
        {"/usr/bin/tool", "tool -mode=server", true, "srv"},
        {"/usr/bin/tool", "tool -mode=client", true, "plain"},
        {"tool", std::nullopt, false, std::nullopt},
        {"tool", "tool -mode=server", false, "srv"},
        {"/usr/bin/shared", std::nullopt, true, "a"},
        {"shared", std::nullopt, false, std::nullopt},
        {"game.exe", std::nullopt, false, "g"},
        // Windows-only entries need an ".exe" path.
        {"/x/winonly", std::nullopt, true, std::nullopt},
        {"C:\\Games\\WINEXE.exe", std::nullopt, true, "win"},
    };
    // Each row prints path, command line and realness, with "-" for no command line.
    for (const auto& c : cases)
        EXPECT_EQ(matched_id(index, c.path, c.command_line, c.real), c.expected)
            << c.path << " | " << c.command_line.value_or("-") << " | " << c.real;

    // Under the compatibility layer the executable is its loader, and the first argument is the
    // Windows program's path: that is the path matched.
    struct LoaderCase {
        std::string exe;
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    const LoaderCase loader_cases[] = {
        {"/usr/lib/wine/wine64-preloader", {"Z:\\Games\\WinExe.exe", "-windowed"}, "win"},
        {"/usr/bin/wine-preloader", {"C:/Games/WINEXE.EXE"}, "win"},
        {"/usr/bin/wine64", {"Z:\\Games\\WinExe.exe"}, "win"},
        {"/usr/bin/wine", {"WinExe.exe"}, std::nullopt}, // no directory: the loader itself
        {"/usr/bin/wine64-preloader", {"Z:\\Games\\winonly"}, std::nullopt}, // not a Windows program
        {"/usr/bin/wineserver", {"Z:\\Games\\WinExe.exe"}, std::nullopt},    // not a loader
    };
    for (const auto& c : loader_cases) {
        // process_path returns the path to match and whether it is real; for the loaders below
        // that is the Windows path of the first argument, with either slash kind and any case.
        auto [path, is_real] = process_path(c.exe, c.arguments, "loader");
        EXPECT_EQ(matched_id(index, path, std::nullopt, is_real), c.expected)
            << c.exe << " " << c.arguments[0];
    }
}

TEST(GameMatching, NameOnlyProcessWithOneHitGame) {
    // Both entries lead to the same game, so a bare "game" hits a single game and matches; a list
    // that is an object builds an index that matches nothing.
    auto built = index_of(
        R"([{"id": "bin", "name": "Bin", "executables": [{"name": "bin/game"}, {"name": "game"}]}])");
    EXPECT_EQ(matched_id(built.index, "game", std::nullopt, false), "bin");
    EXPECT_EQ(matched_id(built.index, "/opt/x/bin/game", std::nullopt, true), "bin");
    EXPECT_FALSE(
        matched_id(build_game_index(parse("{}"), TargetOs::Linux).index, "/x/game", std::nullopt, true));
}

TEST(StreamingTools, Names) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> name;
    };
    // Names are found from the file name alone, ignoring case, whether the path uses slashes or
    // backslashes, with a ".exe" or ".app" ending and a 64 suffix allowed; "vmix.exe.app", an
    // empty name and a path ending in a slash give none.
    const Case cases[] = {
        {"/usr/bin/obs", "OBS Studio"},
        {"C:\\Program Files\\obs-studio\\bin\\64bit\\OBS64.EXE", "OBS Studio"},
        {"OBS", "OBS Studio"},
        {"obs-studio-portable", std::nullopt},
        {"Streamlabs OBS.exe", "Streamlabs"},
        {"/Applications/Twitch Studio.app", "Twitch Studio"},
        {"vmix64.app.exe", "vMix"},
        {"vmix.exe.app", std::nullopt},
        {".exe", std::nullopt},
        {"", std::nullopt},
        {"/usr/bin/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streaming_tool_name(ScannedProcess{std::string(c.path), std::nullopt, 1, true}), c.name)
            << c.path;
}

TEST(StreamingTools, ListIsSentOnlyWhenItChanges) {
    auto processes = [](std::vector<std::string> paths) {
        std::vector<ScannedProcess> list;
        for (auto& path : paths)
            list.push_back(ScannedProcess{std::move(path), std::nullopt, 1, true});
        return list;
    };
    using Names = std::vector<std::string>;
    // The list last sent; each call compares against it and replaces it only when the names
    // change.
    std::vector<std::string> last;
    // No tools against an empty last list is no change, so nothing is returned.
    EXPECT_FALSE(changed_streamer_tools(last, processes({"/bin/sh"})));
    // Two OBS processes give the one name, sent because it differs from the empty list.
    EXPECT_EQ(changed_streamer_tools(last, processes({"/usr/bin/obs", "C:\\x\\OBS64.EXE"})),
              Names{"OBS Studio"});
    EXPECT_FALSE(changed_streamer_tools(last, processes({"obs"})));
    // Names come back sorted and distinct, so "OBS Studio" precedes "vMix" whatever order the
    // processes come in.
    EXPECT_EQ(changed_streamer_tools(last, processes({"vmix", "/usr/bin/obs"})),
              (Names{"OBS Studio", "vMix"}));
    // Tools disappearing is a change too: an empty list is sent and stored.
    EXPECT_EQ(changed_streamer_tools(last, processes({})), Names{});
    EXPECT_EQ(last, Names{});
}
