#include "core/utf8.h"

#include <algorithm>

namespace tarnwick::core {

static bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the well-formed sequence at `at`, or 0 with `bad` set to the length of the maximal
// ill-formed subsequence there (at least 1).
static size_t sequence_length(std::string_view bytes, size_t at, size_t& bad) {
    auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (in(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) {
            bad = i;
            return 0;
        }
        auto byte = static_cast<unsigned char>(bytes[at + i]);
        bool ok = i == 1 ? in(byte, low, high) : in(byte, 0x80, 0xBF);
        if (!ok) {
            bad = i;
            return 0;
        }
    }
    return length;
}

bool is_utf8(std::string_view bytes) {
    size_t bad = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t length = sequence_length(bytes, at, bad);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t bad = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t length = sequence_length(bytes, at, bad);
        if (length) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            text.append("\xEF\xBF\xBD");
            at += bad;
        }
    }
    return text;
}

// Length of the UTF-8 sequence that starts with `lead`, for text known to be UTF-8; a stray byte
// still counts as one character so that a cut never runs past the end.
static std::size_t lossy_sequence_length(unsigned char lead) {
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

struct CodePoint {
    char32_t value;
    std::size_t length;
};

static CodePoint decode_at(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = std::min(lossy_sequence_length(lead), text.size() - at);
    if (length == 1)
        return {lead, 1};
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {value, length};
}

// The code points with the Unicode White_Space property.
static bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Start of the code point that ends at `end` (exclusive).
static std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    if (decode_at(text, at).length != end - at)
        return end - 1;
    return at;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto c = decode_at(text, begin);
        if (!is_white_space(c.value))
            break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        if (!is_white_space(decode_at(text, start).value))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count)
        at += decode_at(text, at).length;
    return text.substr(0, at);
}

} // namespace tarnwick::core
