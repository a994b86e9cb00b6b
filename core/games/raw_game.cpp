/*
 * Builds a JSON value from the games-list text with a streaming reader, then reads single elements
 * of its top-level array as game records. ListReader rebuilds the value from the parser's events
 * on a stack of open containers. It also notes each top-level element whose game or executable
 * record gives a key twice, because the built value keeps only the later value. read_raw_game
 * refuses a noted element before it looks at any field, and then reads fields by name from an
 * object or by position from an array.
 */
#include "core/games/raw_game.h"

#include <array>

namespace tarnwick::core::games {

using nlohmann::json;

namespace {

// Builds the JSON value like the library's own reader, and notes every element of the top-level
// array whose game record, or one of whose executable records, names a key twice.
class ListReader final : public nlohmann::json_sax<json> {
  public:
    GamesList list;
    std::string error;

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool value) override { return add(json(value)); }
    bool number_integer(number_integer_t value) override { return add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
    bool string(string_t& value) override { return add(json(std::move(value))); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // The top frame is the object that owns this key. When the key is already there and that
        // object is a record, the element noted is the last one in the top-level array, which is
        // the one still being read.
        Frame& frame = m_stack.back();
        if (frame.node->contains(name) && is_record(m_stack.size()))
            list.repeated_key_elements.insert(m_stack.front().node->size() - 1);
        if (m_stack.size() == 2) // only a game record's current key is ever asked for
            frame.key = name;
        // operator[] makes a null entry, or returns the existing entry for a repeated key so that
        // the later value replaces the earlier one. place then stores the next value or container
        // through this slot.
        m_slot = &(*frame.node)[std::move(name)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
        error = failure.what();
        return false;
    }

  private:
    // One open container. A parent gains no new member while a child's frame is open, so node
    // stays pointing at the child.
    struct Frame {
        json* node;
        std::string key; // game records: the key whose value is being read
    };

    // Whether the object open at `depth` (1 for the top level) is a game or an executable record.
    bool is_record(std::size_t depth) const {
        if (depth < 2 || !m_stack[0].node->is_array())
            return false;
        if (depth == 2)
            return true;
        // At depth 4 the object must sit in an array at depth 3 inside a game record. In object
        // form that array is the value of "executables". In array form it is the game's third
        // element, so the game array holds exactly 3 elements while it is open, which matches the
        // position of "executables" in GAME_FIELDS.
        if (depth != 4 || !m_stack[2].node->is_array())
            return false;
        const Frame& game = m_stack[1];
        return game.node->is_object() ? game.key == "executables" : game.node->size() == 3;
    }

    // Places a finished value where the enclosing container wants it.
    json* place(json&& value) {
        // With nothing open, the value is the whole document. Inside an object, the slot chosen by
        // the preceding key takes it.
        if (m_stack.empty()) {
            list.value = std::move(value);
            return &list.value;
        }
        json& parent = *m_stack.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool add(json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(json&& container) {
        // The check comes before the push, so the 64th open container is accepted, and the 65th is
        // refused and stops the parse.
        if (m_stack.size() >= MAX_GAMES_LIST_DEPTH) {
            error = fmt::format("nested deeper than {} levels", MAX_GAMES_LIST_DEPTH);
            return false;
        }
        m_stack.push_back(Frame{place(std::move(container)), {}});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    std::vector<Frame> m_stack;
    json* m_slot = nullptr;
};

std::string_view type_name(const json& value) {
    return value.type_name();
}

// A missing field arrives here as null through or_null, so missing and null both give nothing.
Result<std::optional<std::string>> optional_text(const json& value, std::string_view field) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return make_error("\"{}\" is {}, not a string", field, type_name(value));
    return value.get<std::string>();
}

// The fields of a record in their order: by key from an object, by position from an array.
template <std::size_t N>
Result<std::array<const json*, N>>
record_fields(const json& record, const std::array<std::string_view, N>& names, std::string_view what) {
    std::array<const json*, N> fields{};
    // Array form is positional: ["a.exe", null, true] has 3 elements and is refused for the 4
    // executable fields.
    if (record.is_array()) {
        if (record.size() != N)
            return make_error("{} has {} elements, not {}", what, record.size(), N);
        for (std::size_t i = 0; i < N; ++i)
            fields[i] = &record[i];
        return fields;
    }
    if (!record.is_object())
        return make_error("{} is {}, not an object", what, type_name(record));
    for (std::size_t i = 0; i < N; ++i) {
        auto it = record.find(names[i]);
        fields[i] = it == record.end() ? nullptr : &*it;
    }
    return fields;
}

const json& or_null(const json* field) {
    static const json null_value;
    return field ? *field : null_value;
}

constexpr std::array<std::string_view, 4> EXE_FIELDS = {"name", "os", "is_launcher", "arguments"};
constexpr std::array<std::string_view, 5> GAME_FIELDS = {"id", "name", "executables", "icon_hash", "icon"};

Result<RawExe> read_raw_exe(const json& record) {
    auto fields = TRY(record_fields(record, EXE_FIELDS, "an executable"));
    RawExe exe;
    exe.name = TRY(optional_text(or_null(fields[0]), "name"));
    exe.os = TRY(optional_text(or_null(fields[1]), "os"));
    // is_launcher is tested on the pointer rather than through or_null. An absent key keeps false,
    // but an explicit null is not a bool and is an error.
    if (fields[2]) {
        if (!fields[2]->is_boolean())
            return make_error("\"is_launcher\" is {}, not a bool", type_name(*fields[2]));
        exe.is_launcher = fields[2]->get<bool>();
    }
    exe.arguments = TRY(optional_text(or_null(fields[3]), "arguments"));
    return exe;
}

} // namespace

Result<GamesList> parse_games_list(std::string_view text) {
    ListReader reader;
    if (!json::sax_parse(text, &reader))
        return std::unexpected(Error{reader.error.empty() ? "not JSON" : reader.error});
    return std::move(reader.list);
}

Result<RawGame> read_raw_game(const GamesList& list, std::size_t index) {
    // This is checked first because the stored record holds only the last value of the repeated
    // key and would otherwise read without complaint.
    if (list.element_repeats_a_key(index))
        return make_error("a record names a key twice");
    auto fields = TRY(record_fields(list.value.at(index), GAME_FIELDS, "a game"));
    RawGame game;
    // A null id counts as missing; any other JSON value is kept as it is.
    if (fields[0] && !fields[0]->is_null())
        game.id = *fields[0];
    game.name = TRY(optional_text(or_null(fields[1]), "name"));
    if (fields[2]) {
        if (!fields[2]->is_array())
            return make_error("\"executables\" is {}, not an array", type_name(*fields[2]));
        game.executables.reserve(fields[2]->size());
        // Executables are read in order, and the first one that fails fails the whole game.
        for (const json& exe : *fields[2])
            game.executables.push_back(TRY(read_raw_exe(exe)));
    }
    game.icon_hash = TRY(optional_text(or_null(fields[3]), "icon_hash"));
    game.icon = TRY(optional_text(or_null(fields[4]), "icon"));
    return game;
}

} // namespace tarnwick::core::games
