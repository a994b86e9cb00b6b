#include "core/update/version.h"

#include "core/utf8.h"

#include <charconv>

namespace tarnwick::core::update {

// An unsigned decimal number of digits only that fits in 64 bits.
static std::optional<std::uint64_t> parse_digits(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Version> parse_version(std::string_view text) {
    text = trim_white_space(text);
    // Build metadata is dropped whatever it holds.
    text = text.substr(0, text.find('+'));

    Version version;
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        if (dash + 1 == text.size())
            return std::nullopt;
        version.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }

    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_digits(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *fields[i] = *number;
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

// A pre-release piece counts as a number when it is an unsigned 64-bit decimal, a leading "+"
// allowed.
static std::optional<std::uint64_t> numeric_piece(std::string_view piece) {
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    return parse_digits(piece);
}

// <0, 0 or >0 as piece a sorts below, with or above piece b.
static int compare_pieces(std::string_view a, std::string_view b) {
    auto number_a = numeric_piece(a);
    auto number_b = numeric_piece(b);
    if (number_a && number_b)
        return *number_a < *number_b ? -1 : *number_a > *number_b ? 1 : 0;
    if (number_a != number_b)
        return number_a ? -1 : 1; // text is above a number
    // std::string_view compares as unsigned bytes, the longer text above its prefix.
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

static int compare_pre_releases(std::string_view a, std::string_view b) {
    for (;;) {
        auto dot_a = a.find('.');
        auto dot_b = b.find('.');
        if (int order = compare_pieces(a.substr(0, dot_a), b.substr(0, dot_b)))
            return order;
        bool more_a = dot_a != std::string_view::npos;
        bool more_b = dot_b != std::string_view::npos;
        if (!more_a || !more_b)
            return more_a - more_b; // the one with more pieces is newer
        a.remove_prefix(dot_a + 1);
        b.remove_prefix(dot_b + 1);
    }
}

bool compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major > b.major;
    if (a.minor != b.minor)
        return a.minor > b.minor;
    if (a.patch != b.patch)
        return a.patch > b.patch;
    if (!a.pre || !b.pre)
        return !a.pre && b.pre; // a release is newer than its pre-releases
    return compare_pre_releases(*a.pre, *b.pre) > 0;
}

} // namespace tarnwick::core::update
