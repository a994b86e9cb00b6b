/*
 * Builds a compact index of the detectable-games list and matches scanned processes against it.
 * GameIndexBuilder stores each distinct text once in one string and refers to it by offset and
 * length. It keeps one game record for each game it needs, and one entry for each indexable
 * executable. finish() sorts the entries by their key, the listed name after its last slash, and
 * records runs of equal keys for binary search. match_game normalises the process path and handles
 * launchers, Java and Minecraft first. It then gathers candidate names from architecture variants
 * and ".app" components, looks them up, filters the hits through counts() and keeps the highest
 * score().
 */
#include "core/games/game_index.h"

#include "core/games/names.h"
#include "core/utf8.h"

#include <algorithm>

namespace tarnwick::core::games {

using nlohmann::json;

namespace {

constexpr std::string_view MINECRAFT_MAIN_CLASS = "net.minecraft.client.main.Main";

// A non-empty string as it stands, a number as the JSON writer prints it; else nothing.
std::optional<std::string> game_id(const std::optional<json>& id) {
    if (!id)
        return std::nullopt;
    if (id->is_string()) {
        const auto& text = id->get_ref<const std::string&>();
        return text.empty() ? std::nullopt : std::optional(text);
    }
    // A number becomes its JSON text, so 42 becomes "42".
    if (id->is_number())
        return id->dump();
    return std::nullopt;
}

std::optional<std::string> icon_hash(const RawGame& game) {
    // icon_hash wins whenever it is present, even when it is empty; in that case the result is
    // nothing, even if icon is set.
    const auto& chosen = game.icon_hash ? game.icon_hash : game.icon;
    if (!chosen || chosen->empty())
        return std::nullopt;
    return chosen;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    // Strings of different lengths compare unequal. Only A to Z are folded.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool names_minecraft(const std::string& name) {
    // Surrounding white space is ignored, so " MineCraft " counts.
    return ascii_equal_ignoring_case(core::trim_white_space(name), "minecraft");
}

bool has_minecraft_arguments(const RawGame& game) {
    return std::ranges::any_of(game.executables, [](const RawExe& exe) {
        return exe.arguments && exe.arguments->find(MINECRAFT_MAIN_CLASS) != std::string::npos;
    });
}

// Whether an executable listed for `os` is indexed for `target`, and whether it then is only for
// Windows.
std::optional<bool> indexed_as_windows_only(const std::optional<std::string>& os, TargetOs target) {
    // An executable with no os is indexed for every target and is not treated as Windows-only.
    if (!os)
        return false;
    // On Linux both "linux" and "win32" executables are indexed, the latter marked Windows-only.
    // Windows and Mac index only their own value. Any other value gives nothing, and
    // build_game_index skips the executable.
    switch (target) {
    case TargetOs::Linux:
        if (*os == "linux")
            return false;
        if (*os == "win32")
            return true;
        return std::nullopt;
    case TargetOs::Windows:
        return *os == "win32" ? std::optional(false) : std::nullopt;
    case TargetOs::Mac:
        return *os == "darwin" ? std::optional(false) : std::nullopt;
    }
    std::unreachable();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool shows_minecraft(std::string_view command_line) {
    if (std::ranges::any_of(MINECRAFT_MARKERS,
                            [&](std::string_view marker) { return contains(command_line, marker); }))
        return true;
    // Without a marker, "--assetIndex" together with "--accessToken" or "--gameDir" also counts.
    return contains(command_line, "--assetIndex") &&
           (contains(command_line, "--accessToken") || contains(command_line, "--gameDir"));
}

struct Hit {
    const IndexEntry* entry;
    std::string_view candidate;
};

struct Process {
    const GameIndex& index;
    const ScannedProcess& scanned;
    std::string_view path; // normalised
    std::string_view file_name;
    // The number of distinct game ids among all hits; counts() and name_fits() accept weaker
    // evidence only when this is 1.
    std::size_t hit_games;
};

bool path_ends_with_component(std::string_view path, std::string_view name) {
    // The name must follow a '/', and a path equal to the name does not count. "/opt/g/bin/game"
    // ends with "bin/game", but "/x/mygame" does not end with "game".
    return path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/';
}

bool path_holds_component(std::string_view path, std::string_view name) {
    // Only a whole middle component counts, with a slash on both sides. "/apps/game.app/contents"
    // holds "game.app", but a first or last component does not count.
    for (auto at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
        if (at > 0 && path[at - 1] == '/' && at + name.size() < path.size() && path[at + name.size()] == '/')
            return true;
    }
    return false;
}

bool name_fits(const IndexEntry& entry, std::string_view candidate, const Process& process) {
    const std::string_view exe_name = process.index.exe_name(entry);
    // An exact entry compares its whole listed name with the file name only.
    if (entry.exact_name)
        return exe_name == process.file_name;
    const bool has_directory = contains(exe_name, "/");
    if (candidate == process.file_name) {
        // A bare listed name fits its own file name unless the file is a Java runtime.
        if (!has_directory)
            return !is_java_name(process.file_name);
        if (process.scanned.path_is_real)
            return process.path == exe_name || path_ends_with_component(process.path, exe_name);
        // Without a real path, a listed path with directories is taken on file name alone, and
        // only when just one game was hit.
        return process.hit_games == 1 && !is_java_name(process.file_name);
    }
    // An architecture variant or an ".app" component of the path.
    return exe_name == candidate || path_holds_component(process.path, exe_name) ||
           path_ends_with_component(process.path, exe_name);
}

bool counts(const IndexEntry& entry, std::string_view candidate, const Process& process) {
    // Windows-only entries need a path ending in ".exe".
    if (entry.windows_only && !process.path.ends_with(".exe"))
        return false;
    const auto arguments = process.index.arguments(entry);
    // An entry with arguments needs a command line that contains them.
    if (arguments && (!process.scanned.command_line || !contains(*process.scanned.command_line, *arguments)))
        return false;
    if (!name_fits(entry, candidate, process))
        return false;
    // Entries without arguments also need a real path or a single game among the hits.
    return entry.has_arguments || process.scanned.path_is_real || process.hit_games == 1;
}

std::size_t score(const IndexEntry& entry, const Process& process) {
    // Arguments outweigh any path length. Otherwise a longer listed path wins when the path is
    // real: "bin/game" scores 8.
    std::size_t value = entry.has_arguments ? 10000 : 0;
    const std::string_view exe_name = process.index.exe_name(entry);
    if (process.scanned.path_is_real && contains(exe_name, "/"))
        value += exe_name.size();
    return value;
}

struct StringHash {
    using is_transparent = void;
    // Together with std::equal_to<>, this lets the map look up a string_view without building a
    // std::string.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

} // namespace

GameInfo GameIndex::game_info(std::uint32_t game) const {
    const Game& record = m_games[game];
    std::optional<std::string> icon_hash;
    // Size 0 means no icon, since icon_hash() never gives an empty text.
    if (record.icon_hash.size > 0)
        icon_hash.emplace(text(record.icon_hash));
    return GameInfo{std::string(text(record.id)), std::string(text(record.name)), std::move(icon_hash)};
}

std::span<const IndexEntry> GameIndex::entries_under(std::string_view key) const {
    // m_keys is sorted by text in finish(). A missing key gives an empty span.
    auto found = std::ranges::lower_bound(m_keys, key, {}, [&](const Key& k) { return text(k.text); });
    if (found == m_keys.end() || text(found->text) != key)
        return {};
    return std::span(m_entries).subspan(found->first, found->count);
}

std::size_t GameIndex::memory_bytes() const {
    // Counts capacity, not size, so it reports memory reserved as well as memory used.
    return m_texts.capacity() + m_games.capacity() * sizeof(Game) +
           m_entries.capacity() * sizeof(IndexEntry) + m_keys.capacity() * sizeof(Key);
}

// Puts the index together while the list is read: each distinct text stored once, entries in
// the list's order until finish() groups them by key.
class GameIndexBuilder {
  public:
    TextRef intern(std::string_view text) {
        // The same text always gives back the same offset and length.
        if (auto found = m_interned.find(text); found != m_interned.end())
            return found->second;
        const TextRef ref{static_cast<std::uint32_t>(m_index.m_texts.size()),
                          static_cast<std::uint32_t>(text.size())};
        m_index.m_texts.append(text);
        // The map keeps its own copy, because views into m_texts would dangle once the string
        // grows.
        m_interned.emplace(std::string(text), ref);
        return ref;
    }

    std::uint32_t add_game(std::string_view id, std::string_view name,
                           const std::optional<std::string>& icon_hash) {
        m_index.m_games.push_back(
            GameIndex::Game{intern(id), intern(name), icon_hash ? intern(*icon_hash) : TextRef{}});
        return static_cast<std::uint32_t>(m_index.m_games.size() - 1);
    }

    void add_entry(const IndexEntry& entry) { m_index.m_entries.push_back(entry); }

    // Consumes the builder; call it once, after every game and entry has been added.
    GameIndex finish(std::optional<std::uint32_t> minecraft) && {
        GameIndex& index = m_index;
        index.m_minecraft = minecraft;
        auto key_of = [&](const IndexEntry& entry) {
            std::string_view name = index.exe_name(entry);
            // The key is a view into the stored name past its last slash, so no new text is
            // stored. "bin/game" at offset 100 gives cut 4 and {104, 4}, which is "game".
            const auto cut = static_cast<std::uint32_t>(name.size() - after_last_slash(name).size());
            return TextRef{entry.exe_name.offset + cut, entry.exe_name.size - cut};
        };
        // The sort is stable, so entries under one key keep the list's order.
        std::ranges::stable_sort(index.m_entries, {},
                                 [&](const IndexEntry& entry) { return index.text(key_of(entry)); });
        for (std::uint32_t i = 0; i < index.m_entries.size(); ++i) {
            const TextRef key = key_of(index.m_entries[i]);
            // Each run of equal keys becomes one Key holding its first index and a count. Sorted
            // keys a, a, b give {a, 0, 2} and {b, 2, 1}.
            if (index.m_keys.empty() || index.text(index.m_keys.back().text) != index.text(key))
                index.m_keys.push_back(GameIndex::Key{key, i, 0});
            ++index.m_keys.back().count;
        }
        index.m_texts.shrink_to_fit();
        index.m_games.shrink_to_fit();
        index.m_entries.shrink_to_fit();
        index.m_keys.shrink_to_fit();
        return std::move(index);
    }

  private:
    GameIndex m_index;
    std::unordered_map<std::string, TextRef, StringHash, std::equal_to<>> m_interned;
};

BuiltGameIndex build_game_index(const GamesList& list, TargetOs target) {
    BuiltGameIndex built;
    // A non-array gives an empty index and games_read 0.
    if (!list.value.is_array())
        return built;
    GameIndexBuilder builder;
    std::optional<std::uint32_t> by_arguments, by_name;
    for (std::size_t i = 0; i < list.value.size(); ++i) {
        auto game = read_raw_game(list, i);
        if (!game)
            continue;
        auto id = game_id(game->id);
        if (!id || !game->name)
            continue;
        // Counted even when the game ends up with nothing indexed.
        ++built.games_read;
        std::optional<std::uint32_t> slot;
        // The game record is added lazily and at most once. A game with no indexable executable
        // and no Minecraft role takes no space.
        auto game_slot = [&] {
            if (!slot)
                slot = builder.add_game(*id, *game->name, icon_hash(*game));
            return *slot;
        };
        if (!by_arguments && has_minecraft_arguments(*game))
            by_arguments = game_slot();
        if (!by_name && names_minecraft(*game->name))
            by_name = game_slot();
        for (const auto& exe : game->executables) {
            if (!exe.name || exe.is_launcher)
                continue;
            auto windows_only = indexed_as_windows_only(exe.os, target);
            if (!windows_only)
                continue;
            std::string_view listed = *exe.name;
            // A leading '>' marks an exact entry and is not part of the stored name.
            const bool exact = listed.starts_with('>');
            if (exact)
                listed.remove_prefix(1);
            const std::string exe_name = normalise_name(listed);
            std::string_view key = after_last_slash(exe_name);
            // Skips names that end in a slash and launcher names.
            if (key.empty() || is_launcher_name(key))
                continue;
            IndexEntry entry{game_slot(),  builder.intern(exe_name), {}, exe.arguments.has_value(), exact,
                             *windows_only};
            if (exe.arguments)
                entry.arguments = builder.intern(*exe.arguments);
            builder.add_entry(entry);
        }
    }
    built.index = std::move(builder).finish(by_arguments ? by_arguments : by_name);
    return built;
}

std::vector<std::string> arch_name_variants(std::string_view file_name) {
    std::vector<std::string> variants{std::string(file_name)};
    // Each pattern is removed, first occurrence only, from the original name, not from the
    // previous variant, and duplicates are dropped. "gamex64" gives {"gamex64", "gamex", "game"}.
    for (std::string_view pattern : {"64", ".x64", "x64", "_64"}) {
        std::string variant(file_name);
        if (auto at = variant.find(pattern); at != std::string::npos)
            variant.erase(at, pattern.size());
        if (std::ranges::find(variants, variant) == variants.end())
            variants.push_back(std::move(variant));
    }
    return variants;
}

std::optional<GameInfo> match_process(const GameIndex& index, const ScannedProcess& process) {
    if (auto game = match_game(index, process))
        return index.game_info(*game);
    return std::nullopt;
}

std::optional<std::uint32_t> match_game(const GameIndex& index, const ScannedProcess& scanned) {
    const std::string path = normalise_name(scanned.path);
    if (path.empty())
        return std::nullopt;
    const std::string_view file_name = after_last_slash(path);
    if (is_launcher_name(file_name))
        return std::nullopt;
    // Java is Minecraft when its command line shows it. Otherwise a Java process goes on only with
    // a real path.
    if (is_java_name(file_name)) {
        if (scanned.command_line && index.minecraft() && shows_minecraft(*scanned.command_line))
            return index.minecraft();
        if (!scanned.path_is_real)
            return std::nullopt;
    }
    if (index.empty())
        return std::nullopt;
    // Most processes have no architecture suffix and no ".app" folder: one lookup tells.
    if (!contains(file_name, "64") && !contains(path, ".app") && !index.has_key(file_name))
        return std::nullopt;

    std::vector<std::string> candidates = arch_name_variants(file_name);
    // Walks the components between slashes and adds each one ending in ".app":
    // "/applications/game.app/contents/macos/game" adds "game.app".
    for (std::size_t begin = 0; begin < path.size();) {
        auto end = std::min(path.find('/', begin), path.size());
        std::string_view component = std::string_view(path).substr(begin, end - begin);
        if (component.ends_with(".app") && std::ranges::find(candidates, component) == candidates.end())
            candidates.emplace_back(component);
        begin = end + 1;
    }

    std::vector<Hit> hits;
    for (const auto& candidate : candidates) {
        for (const auto& entry : index.entries_under(candidate))
            hits.push_back(Hit{&entry, candidate});
    }
    if (hits.empty())
        return std::nullopt;

    // Distinct ids by linear search; the number of hits is small.
    std::vector<std::string_view> hit_ids;
    for (const auto& hit : hits) {
        std::string_view id = index.game_id(hit.entry->game);
        if (std::ranges::find(hit_ids, id) == hit_ids.end())
            hit_ids.push_back(id);
    }
    const Process process{index, scanned, path, file_name, hit_ids.size()};

    const IndexEntry* best = nullptr;
    std::size_t best_score = 0;
    for (const auto& hit : hits) {
        if (!counts(*hit.entry, hit.candidate, process))
            continue;
        std::size_t value = score(*hit.entry, process);
        // Only a strictly higher score replaces the best, so on ties the first hit wins. Hits are
        // in candidate order, then in list order within a key. The !best test lets a score of 0 be
        // chosen.
        if (!best || value > best_score) {
            best = hit.entry;
            best_score = value;
        }
    }
    if (!best)
        return std::nullopt;
    return best->game;
}

} // namespace tarnwick::core::games
