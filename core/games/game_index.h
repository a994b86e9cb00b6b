#pragma once

#include "core/games/raw_game.h"
#include "core/games/scanned_process.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// A text of the index: a span of its text buffer (which a list under the download cap keeps far
// below 4 GiB).
struct TextRef {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// One executable of one game.
struct IndexEntry {
    std::uint32_t game = 0; // into GameIndex::games
    TextRef exe_name;       // normalised, without the ">" mark; may hold slashes
    TextRef arguments;      // as listed, case kept; only when has_arguments
    bool has_arguments = false;
    bool exact_name = false;   // the listed name began with ">"
    bool windows_only = false; // listed for "win32", indexed for Linux
};

enum class TargetOs { Windows, Mac, Linux };

// The index keeps every text once in one buffer and its records in flat arrays, so that a list of
// thousands of games costs a few megabytes and no allocation per game.
class GameIndex {
  public:
    struct Game {
        TextRef id, name;
        TextRef icon_hash; // empty: none
    };
    // The entries stored under one key, `count` of them from `first` on.
    struct Key {
        TextRef text;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    std::string_view text(TextRef ref) const {
        return std::string_view(m_texts).substr(ref.offset, ref.size);
    }
    std::string_view exe_name(const IndexEntry& entry) const { return text(entry.exe_name); }
    std::optional<std::string_view> arguments(const IndexEntry& entry) const {
        return entry.has_arguments ? std::optional(text(entry.arguments)) : std::nullopt;
    }

    std::size_t game_count() const { return m_games.size(); }
    std::string_view game_id(std::uint32_t game) const { return text(m_games[game].id); }
    GameInfo game_info(std::uint32_t game) const;
    GameInfo game_of(const IndexEntry& entry) const { return game_info(entry.game); }

    // The game that Java processes are recognised as.
    std::optional<std::uint32_t> minecraft() const { return m_minecraft; }

    // The entries under `key` (the part of `exe_name` after its last slash), in the list's order.
    // A key is never empty and never a launcher's name.
    std::span<const IndexEntry> entries_under(std::string_view key) const;
    bool has_key(std::string_view key) const { return !entries_under(key).empty(); }
    std::size_t key_count() const { return m_keys.size(); }
    bool empty() const { return m_keys.empty(); }

    // The heap bytes the index holds.
    std::size_t memory_bytes() const;

  private:
    friend class GameIndexBuilder;

    std::string m_texts;
    std::vector<Game> m_games;         // every game with an indexed executable or the Minecraft role
    std::vector<IndexEntry> m_entries; // grouped by key
    std::vector<Key> m_keys;           // sorted by text
    std::optional<std::uint32_t> m_minecraft;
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
// The same, as its place among the index's games.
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
