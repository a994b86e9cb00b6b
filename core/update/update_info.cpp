/*
 * Turns the update information YAML into a JSON tree, reads the version, notes and channel from
 * it, and later picks a package record from its linux/x64 mapping. yaml-cpp loads the text and
 * TreeBuilder converts it node by node, resolving plain scalars by the YAML 1.2 core schema and
 * bounding depth and node count. The validators check asset file names and SHA-512 texts before an
 * UpdateAsset is made.
 */
#include "core/update/update_info.h"

#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <yaml-cpp/yaml.h>

using nlohmann::json;

namespace tarnwick::core::update {

static constexpr std::size_t NOTES_LIMIT = 4000;
// Aliases let a small file name one node many times over: the value tree is bounded so that a
// hostile file cannot make it grow without end, or loop through an alias to its own ancestor.
static constexpr int MAX_DEPTH = 64;
static constexpr std::size_t MAX_NODES = 100'000;

namespace {

// Thrown by TreeBuilder and caught in parse_update_info, where `what` becomes the reason shown.
struct TooLarge {
    const char* what;
};

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, text) != words.end();
}

// Empty text is rejected, so "0x" alone is not hexadecimal.
bool all_of(std::string_view text, bool (*accept)(char)) {
    return !text.empty() && std::ranges::all_of(text, accept);
}

bool decimal(char c) {
    return c >= '0' && c <= '9';
}
bool octal(char c) {
    return c >= '0' && c <= '7';
}
bool hexadecimal(char c) {
    return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view without_sign(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-'))
        text.remove_prefix(1);
    return text;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view text) {
    // Examples: "1." and ".5" pass, "." fails with no digits, "1e" fails without exponent digits,
    // and "1.5x" fails at the end check.
    text = without_sign(text);
    std::size_t at = 0;
    auto digits = [&] {
        std::size_t start = at;
        while (at < text.size() && decimal(text[at]))
            ++at;
        return at - start;
    };
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (digits() == 0)
            return false;
    }
    return at == text.size();
}

json parse_float(std::string_view text) {
    // The sign is taken off before the special words, so "-.inf" gives negative infinity.
    bool negative = text.starts_with('-');
    text = without_sign(text);
    if (is_one_of(text, {".inf", ".Inf", ".INF"}))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (is_one_of(text, {".nan", ".NaN", ".NAN"}))
        return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return negative ? -value : value;
}

std::optional<json> parse_integer(std::string_view text) {
    int base = 10;
    std::string_view digits = text;
    // Octal and hexadecimal need "0o" or "0x" and at least one valid digit after it; any other
    // text must be decimal digits after one optional sign, or it is not an integer.
    if (text.starts_with("0o") && all_of(text.substr(2), octal)) {
        base = 8;
        digits = text.substr(2);
    } else if (text.starts_with("0x") && all_of(text.substr(2), hexadecimal)) {
        base = 16;
        digits = text.substr(2);
    } else if (!all_of(without_sign(text), decimal)) {
        return std::nullopt;
    }
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (digits.starts_with('+'))
        ++first;
    // Non-negative values are read as unsigned, so values up to 2^64-1 stay exact integers;
    // negative ones are read as signed 64-bit.
    if (!digits.starts_with('-')) {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(first, last, value, base);
        if (error == std::errc() && end == last)
            return json(value);
    } else {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(first, last, value, base);
        if (error == std::errc() && end == last)
            return json(value);
    }
    // Digits out of range fall back to a double: "18446744073709551616" becomes about 1.8447e19.
    return parse_float(text); // beyond 64 bits
}

// A plain scalar by the YAML 1.2 core schema: bool, integer, float, else text.
json resolve_plain(const std::string& text) {
    if (is_one_of(text, {"true", "True", "TRUE"}))
        return true;
    if (is_one_of(text, {"false", "False", "FALSE"}))
        return false;
    if (auto integer = parse_integer(text))
        return *integer;
    std::string_view bare = without_sign(text);
    // Text that is none of these, such as "1.2.3" or "yes", stays a string.
    if (float_syntax(text) || is_one_of(bare, {".inf", ".Inf", ".INF"}) ||
        is_one_of(text, {".nan", ".NaN", ".NAN"}))
        return parse_float(text);
    return text;
}

class TreeBuilder {
  public:
    // Depth is checked before counting, and the count spans the whole tree, so an alias reused
    // many times counts at each use.
    json build(const YAML::Node& node, int depth) {
        if (depth > MAX_DEPTH)
            throw TooLarge{"nested too deeply"};
        if (++m_nodes > MAX_NODES)
            throw TooLarge{"too many values"};
        switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar:
            // Quoted scalars carry the tag "!", plain ones "?".
            if (node.Tag() == "?")
                return resolve_plain(node.Scalar());
            return node.Scalar();
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node)
                out.push_back(build(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: {
            json out = json::object();
            for (const auto& entry : node) {
                // Entries whose key is a sequence or mapping are skipped; a key seen twice keeps
                // the value assigned last.
                if (!entry.first.IsScalar())
                    continue;
                out[entry.first.Scalar()] = build(entry.second, depth + 1);
            }
            return out;
        }
        }
        std::unreachable();
    }

  private:
    std::size_t m_nodes = 0;
};

std::string first_line(std::string_view text) {
    // With no newline, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    return std::string(text);
}

std::unexpected<Error> unreadable(std::string_view reason) {
    return make_error("The update information can't be read ({})", first_line(reason));
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// 86 Base64 characters and "==": 516 bits, of which the last 4 must be zero to make 64 bytes.
bool valid_sha512_text(std::string_view text) {
    // Only the first 86 characters are checked against the alphabet; the last two are the "=="
    // just tested.
    if (text.size() != 88 || !text.ends_with("=="))
        return false;
    for (std::size_t i = 0; i < 86; ++i) {
        if (base64_value(text[i]) < 0)
            return false;
    }
    // Character 85 ends in 4 bits beyond the 512 of the digest, so its low four bits must be zero:
    // "A" (0) and "Q" (16) pass, "B" (1) does not.
    return (base64_value(text[85]) & 0x0F) == 0;
}

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || decimal(c) || c == ' ' || c == '.' ||
           c == '_' || c == '-';
}

const json* mapping_at(const json& parent, std::string_view key) {
    if (!parent.is_object())
        return nullptr;
    auto it = parent.find(key);
    // A missing key, or one holding a non-mapping, gives null, so callers can chain lookups and
    // test only the last.
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

} // namespace

Result<UpdateInfo> parse_update_info(std::string_view text) {
    json tree;
    try {
        YAML::Node root = YAML::Load(std::string(text));
        tree = TreeBuilder().build(root, 0);
    } catch (const TooLarge& error) {
        return unreadable(error.what);
    } catch (const std::exception& error) {
        return unreadable(error.what());
    }

    UpdateInfo info;
    // A tree that isn't a mapping, or has no "version", leaves version_text empty.
    if (tree.is_object() && tree.contains("version")) {
        const json& value = tree["version"];
        // A plain scalar such as 2 or 1.5 was resolved to a number, so it is turned back into
        // text; invalid UTF-8 in the dump is replaced rather than thrown.
        info.version_text = value.is_string() ? value.get<std::string>()
                                              : value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto version = parse_version(info.version_text);
    if (!version)
        return make_error("The update information has no valid version");
    info.version = std::move(*version);

    // Notes longer than NOTES_LIMIT code points are cut; a missing or non-text entry leaves notes
    // as they are and the channel as "production".
    if (auto notes = tree.find("notes"); notes != tree.end() && notes->is_string())
        info.notes = std::string(first_code_points(notes->get_ref<const std::string&>(), NOTES_LIMIT));
    auto channel = tree.find("channel");
    info.channel = channel != tree.end() && channel->is_string() ? channel->get<std::string>() : "production";
    // The whole tree is kept for pick_update_asset.
    info.document = std::move(tree);
    return info;
}

bool valid_asset_file(std::string_view file) {
    // Example: "linux/Tarnwick 1.2.AppImage" passes; "linux/a/b" fails because "/" is not a name
    // byte, and "linux/a..b" fails on "..", though it does not start with a dot.
    auto slash = file.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view platform = file.substr(0, slash);
    std::string_view name = file.substr(slash + 1);
    if (!is_one_of(platform, {"macos", "linux", "win"}))
        return false;
    if (name.empty() || name.size() > 128 || name.front() == '.' || !std::ranges::all_of(name, name_byte))
        return false;
    return file.find("..") == std::string_view::npos;
}

std::optional<UpdateAsset> pick_update_asset(const UpdateInfo& info, PackageKind kind) {
    const json* platform = mapping_at(info.document, "linux");
    const json* arch = platform ? mapping_at(*platform, "x64") : nullptr;
    // Each level must be a mapping; the record's key comes from package_key, such as "deb".
    const json* record = arch ? mapping_at(*arch, package_key(kind)) : nullptr;
    if (!record)
        return std::nullopt;
    auto file = record->find("file");
    auto size = record->find("size");
    auto sha512 = record->find("sha512");
    if (file == record->end() || !file->is_string() || !valid_asset_file(file->get_ref<const std::string&>()))
        return std::nullopt;
    // A size written as -5 or 5.0 is a signed or floating number, not an unsigned one, and 0 is
    // refused as well.
    if (size == record->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return std::nullopt;
    if (sha512 == record->end() || !sha512->is_string() ||
        !valid_sha512_text(sha512->get_ref<const std::string&>()))
        return std::nullopt;
    return UpdateAsset{file->get<std::string>(), size->get<std::uint64_t>(), sha512->get<std::string>()};
}

} // namespace tarnwick::core::update
