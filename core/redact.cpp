/*
 * Scans text once, splitting it into words at ASCII and Unicode white space, replaces words that
 * match one of three rules, and then swaps the home directory for "~". The scanner ORs a per-byte
 * class table over each word, so most words are ruled out without a second look. Only words with
 * an "@" or "=", or words at least 50 bytes long, go to replacement_for, which picks the first
 * rule that applies; append_replacement then writes the result. Output is built lazily: nothing is
 * appended before the first replacement, and an unchanged text is copied once at the end.
 * utc_timestamp is a separate helper that formats a time as a UTC string.
 */
#include "core/redact.h"

#include "core/utf8.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace tarnwick::core {

namespace {

// Byte classes of the word scanner.
enum : uint8_t {
    // Space always ends a word, while MaybeSpace only marks a possible start of one, which
    // unicode_space_length must confirm from the following bytes.
    Space = 1,      // ASCII white space: ends the word
    MaybeSpace = 2, // lead byte of a non-ASCII White_Space character
    // The classes are bits, so one OR over a word's bytes tells which classes occurred anywhere in
    // it.
    NotToken = 4,   // outside [A-Za-z0-9._-]
    At = 8,
    Equals = 16,
    Dot = 32,
};

// Evaluated at compile time: each byte value gets the OR of every flag that applies, e.g. '.' gets
// only Dot, '@' gets At|NotToken, and ' ' gets Space|NotToken.
constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        uint8_t value = token ? 0 : NotToken;
        if ((c >= 0x09 && c <= 0x0D) || c == ' ')
            value |= Space;
        // These lead bytes are only candidates; the bytes after them decide.
        if (c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3)
            value |= MaybeSpace;
        if (c == '@')
            value |= At;
        if (c == '=')
            value |= Equals;
        if (c == '.')
            value |= Dot;
        classes[c] = value;
    }
    return classes;
}

constexpr auto s_classes = make_classes();

// Shorter words are never token-shaped, and the scan loop also uses this length to decide whether
// a word with no '@' or '=' needs a closer look.
constexpr size_t TOKEN_MIN_LENGTH = 50;

} // namespace

// Length of the non-ASCII White_Space character at `at` (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
static size_t unicode_space_length(const unsigned char* p, size_t left) {
    // `left` keeps the reads inside the text: a sequence cut short at the end returns 0, so its
    // bytes stay part of the word.
    if (p[0] == 0xC2)
        return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    if (left < 3)
        return 0;
    switch (p[0]) {
    case 0xE1:
        return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
        if (p[1] == 0x80)
            return p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
        return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
        return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Lowers ASCII letters only; bytes of multibyte characters pass through, so keywords match only in
// ASCII.
static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The keyword must already be lower case, since only the word's side is lowered; callers pass at <
// size, so the subtraction cannot wrap.
static bool starts_with_lowered(std::string_view word, size_t at, std::string_view keyword) {
    if (word.size() - at < keyword.size())
        return false;
    for (size_t i = 0; i < keyword.size(); ++i) {
        if (lower(word[at + i]) != keyword[i])
            return false;
    }
    return true;
}

// Tries every position, so a keyword anywhere counts, even after the '=': "X-Auth-Token=abc"
// matches "token" at index 7, and "x=mypassword" matches too. The switch on the first letter skips
// most comparisons.
static bool contains_secret_keyword(std::string_view word) {
    for (size_t at = 0; at < word.size(); ++at) {
        switch (lower(word[at])) {
        case 't':
            if (starts_with_lowered(word, at, "token") || starts_with_lowered(word, at, "ticket"))
                return true;
            break;
        case 'p':
            if (starts_with_lowered(word, at, "password"))
                return true;
            break;
        case 's':
            if (starts_with_lowered(word, at, "secret"))
                return true;
            break;
        case 'a':
            if (starts_with_lowered(word, at, "authorization") || starts_with_lowered(word, at, "apikey") ||
                starts_with_lowered(word, at, "api_key"))
                return true;
            break;
        case 'c':
            if (starts_with_lowered(word, at, "cookie"))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

static bool is_email(std::string_view word) {
    size_t at = word.rfind('@');
    return word.find('.', at + 1) != std::string_view::npos;
}

enum class Replacement { None, Token, Email, Secret };

// The first rule that applies to the word; `classes` and `dots` were gathered while scanning it.
static Replacement replacement_for(std::string_view word, uint8_t classes, size_t dots) {
    // A token is at least 50 bytes of [A-Za-z0-9._-] with exactly two dots, that is, three
    // dot-separated parts; such a word can contain no '@' or '=', so the rules never compete over
    // it.
    if (word.size() >= TOKEN_MIN_LENGTH && !(classes & NotToken) && dots == 2)
        return Replacement::Token;
    if ((classes & At) && is_email(word))
        return Replacement::Email;
    if ((classes & Equals) && contains_secret_keyword(word))
        return Replacement::Secret;
    return Replacement::None;
}

// For Secret, find('=') always succeeds because the Equals class was seen, and only the part
// before the first '=' is kept: "token=a=b" becomes "token=[redacted]".
static void append_replacement(std::string& out, std::string_view word, Replacement replacement) {
    switch (replacement) {
    case Replacement::None:
        out.append(word);
        return;
    case Replacement::Token:
        out.append("[redacted-token]");
        return;
    case Replacement::Email:
        out.append("[email]");
        return;
    case Replacement::Secret:
        out.append(word.substr(0, word.find('=')));
        out.append("=[redacted]");
        return;
    }
}

// Takes the text by value, so the path with no match returns it without another copy; occurrences
// are replaced left to right without overlap: HOME "/home/u" turns "/home/u/x and /home/u" into
// "~/x and ~".
static std::string replace_home(std::string text, std::string_view home) {
    const void* found = ::memmem(text.data(), text.size(), home.data(), home.size());
    if (!found)
        return text;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (found) {
        size_t at = static_cast<const char*>(found) - text.data();
        out.append(text, from, at - from);
        out.push_back('~');
        from = at + home.size();
        found = ::memmem(text.data() + from, text.size() - from, home.data(), home.size());
    }
    out.append(text, from);
    return out;
}

std::string redact(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    std::string out;
    bool replaced = false;
    // Replaced words advance `copied` past themselves, so their bytes are never copied.
    size_t copied = 0; // text[copied, word start) is still to be copied unchanged
    size_t at = 0;
    while (true) {
        const size_t start = at;
        uint8_t classes = 0;
        size_t dots = 0;
        // Byte length of the white-space character that ended the word, or 0 when the text ran
        // out.
        size_t space = 0;
        for (; at < size; ++at) {
            uint8_t c = s_classes[bytes[at]];
            // A MaybeSpace byte that turns out not to be white space falls through and counts as
            // part of the word, with its NotToken class.
            if (c & (Space | MaybeSpace)) [[unlikely]] {
                space = (c & Space) ? 1 : unicode_space_length(bytes + at, size - at);
                if (space)
                    break;
            }
            classes |= c;
            // Counted apart because `classes` only records that a dot occurred, not how many.
            dots += (c & Dot) != 0;
        }
        // Most words can match no rule; only the rest are looked at closely.
        if (classes & (At | Equals) || at - start >= TOKEN_MIN_LENGTH) {
            std::string_view word = text.substr(start, at - start);
            Replacement replacement = replacement_for(word, classes, dots);
            if (replacement != Replacement::None) {
                // Reserved once, at the first replacement, with some room because replacements can
                // be longer than the words they replace.
                if (!replaced)
                    out.reserve(size + 32);
                replaced = true;
                out.append(text.substr(copied, start - copied));
                append_replacement(out, word, replacement);
                copied = at;
            }
        }
        // Tested before skipping the separator, so the last word, possibly empty, is checked
        // exactly once; an empty text yields one empty word.
        if (at == size)
            break;
        // The separator is skipped, not copied: it stays in the pending range text[copied, …),
        // which keeps white space byte for byte.
        at += space;
    }
    if (!replaced)
        out.assign(text);
    else
        out.append(text.substr(copied));

    // HOME is read on every call; when it is unset, this step is skipped.
    const char* home = std::getenv("HOME");
    if (!home)
        return out;
    std::string_view home_bytes(home);
    // The size test skips a HOME of "/" or "", which would otherwise turn every slash into "~" or
    // match everywhere.
    if (is_utf8(home_bytes))
        return home_bytes.size() > 1 ? replace_home(std::move(out), home_bytes) : out;
    std::string home_text = utf8_lossy(home_bytes);
    return home_text.size() > 1 ? replace_home(std::move(out), home_text) : out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    int64_t since_epoch = duration_cast<seconds>(time.time_since_epoch()).count();
    // Times before the epoch clamp to 0, which is printed as 1970-01-01T00:00:00Z.
    uint64_t total = since_epoch > 0 ? static_cast<uint64_t>(since_epoch) : 0;
    uint64_t days = total / 86400;
    uint64_t second_of_day = total % 86400;

    // Civil date from a day count (proleptic Gregorian, eras of 400 years from 0000-03-01).
    uint64_t shifted = days + 719468;
    // Worked for time 0: days 0, shifted 719468, era 4 and day_of_era 135080; the lines below then
    // give year_of_era 369, day_of_year 306, month_index 10, day 1, month 1, and year 369 + 1600 +
    // 1 = 1970.
    uint64_t era = shifted / 146097;
    uint64_t day_of_era = shifted % 146097;
    uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March, so February, with its leap day, comes last: index 0 is March, 10 is
    // January and 11 is February, which is why month ≤ 2 adds a year below.
    uint64_t month_index = (5 * day_of_year + 2) / 153;
    uint64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    uint64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    uint64_t year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
                       second_of_day % 3600 / 60, second_of_day % 60);
}

} // namespace tarnwick::core
