#include "core/utf8.h"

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

std::string_view cut_characters(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool starts_character = (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        if (starts_character && characters++ == limit)
            return text.substr(0, at);
    }
    return text;
}

} // namespace tarnwick::core
