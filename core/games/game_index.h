#pragma once

#include "core/games/raw_game.h"
#include "core/games/scanned_process.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The lookup table of detectable games by executable file name, and the rules that decide which
// game a running process is. Pure: no I/O, no logging, no shared state.
namespace tarnwick::core::games {

// The game a process was recognised as.
struct GameInfo {
    std::string id; // never empty
    std::string name;
    std::optional<std::string> icon_hash; // never empty

    bool operator==(const GameInfo&) const = default;
};

// One executable of one game.
struct IndexEntry {
    std::uint32_t game = 0;               // into GameIndex::games
    std::string exe_name;                 // normalised, without the ">" mark; may hold slashes
    std::optional<std::string> arguments; // as listed, case kept
    bool exact_name = false;              // the listed name began with ">"
    bool windows_only = false;            // listed for "win32", indexed for Linux
};

enum class TargetOs { Windows, Mac, Linux };

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct GameIndex {
    std::vector<GameInfo> games;            // every game with an indexed executable or the Minecraft role
    std::optional<std::uint32_t> minecraft; // the game that Java processes are recognised as
    // By the part of `exe_name` after its last slash; lists in the list's order. A key is never
    // empty and never a launcher's name.
    std::unordered_map<std::string, std::vector<IndexEntry>, StringHash, std::equal_to<>> entries;

    const GameInfo& game_of(const IndexEntry& entry) const { return games[entry.game]; }
};

struct BuiltGameIndex {
    GameIndex index;
    std::size_t games_read = 0; // games with a usable id and name
};

// Builds the index from the detectable-games list. Never fails: what it cannot use is skipped; a
// value that is not an array gives an empty index.
BuiltGameIndex build_game_index(const GamesList& list, TargetOs target);

// The game that `process` is, or nothing.
std::optional<GameInfo> match_process(const GameIndex& index, const ScannedProcess& process);
// The same, as its place in `index.games`.
std::optional<std::uint32_t> match_game(const GameIndex& index, const ScannedProcess& process);

// The file name, then its forms with the first "64", ".x64", "x64" or "_64" removed (in that
// order, each from the unchanged name), without repeats.
std::vector<std::string> arch_name_variants(std::string_view file_name);

// The texts that show a Minecraft client in a Java command line, in the order they are tried.
inline constexpr std::array<std::string_view, 10> MINECRAFT_MARKERS = {
    "net.minecraft.client.main.Main",
    "-Dminecraft.launcher.brand=",
    "net.fabricmc.loader.impl.launch.knot.KnotClient",
    "net.fabricmc.loader.launch.knot.KnotClient",
    "org.quiltmc.loader.impl.launch.knot.KnotClient",
    "cpw.mods.bootstraplauncher.BootstrapLauncher",
    "cpw.mods.modlauncher.Launcher",
    "net.minecraftforge.bootstrap.ForgeBootstrap",
    "net.neoforged.fancymodloader",
    "net.minecraft.launchwrapper.Launch",
};

} // namespace tarnwick::core::games
