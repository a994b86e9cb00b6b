#pragma once

#include "core/error.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The detectable-games list as the service sends it, and its records as the index builder reads
// them.
namespace tarnwick::core::games {

// One executable of a game, as the list gives it.
struct RawExe {
    std::optional<std::string> name; // file name or path, as the service writes it
    std::optional<std::string> os;
    bool is_launcher = false;
    std::optional<std::string> arguments; // what the command line must contain
};

// One element of the list.
struct RawGame {
    std::optional<nlohmann::json> id; // any JSON value but null
    std::optional<std::string> name;
    std::vector<RawExe> executables;
    std::optional<std::string> icon_hash;
    std::optional<std::string> icon;
};

// The parsed list. A JSON value keeps one value per key, so the parser notes which elements had
// a game record or one of its executable records with a key given twice: those do not read.
struct GamesList {
    nlohmann::json value;
    std::unordered_set<std::size_t> repeated_key_elements; // indices into `value`

    bool element_repeats_a_key(std::size_t index) const { return repeated_key_elements.contains(index); }
};

// Nesting deeper than this is refused while parsing; records are four levels deep.
inline constexpr int MAX_GAMES_LIST_DEPTH = 64;

// Parses JSON of any kind (the caller decides whether it must be an array). The error carries the
// JSON reader's message.
Result<GamesList> parse_games_list(std::string_view text);

// Reads element `index` of `list.value` (an array) as a game record: an object (keys matched
// exactly, unknown keys ignored, a key twice an error) or an array with exactly one element per
// field in field order. Errors name the field.
Result<RawGame> read_raw_game(const GamesList& list, std::size_t index);

} // namespace tarnwick::core::games
