/*
 * Checks, repairs and trims UTF-8 text. sequence_length validates one sequence, using the same
 * tighter second-byte bounds for E0, ED, F0 and F4, and on failure reports how many bytes form the
 * ill-formed part. is_utf8 and utf8_lossy both walk the bytes with it; utf8_lossy puts one U+FFFD
 * in place of each such part. The trimming and prefix helpers step over code points with ICU
 * macros.
 */
#include "core/utf8.h"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarnwick::core {

static bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the well-formed sequence at `at`, or 0 with `bad` set to the length of the maximal
// ill-formed subsequence there (at least 1).
static size_t sequence_length(std::string_view bytes, size_t at, size_t& bad) {
    // bytes[at] must exist; both callers pass an at below bytes.size().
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
        // Continuation bytes, C0, C1 and F5-FF start nothing and are skipped alone.
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) {
            // A truncated sequence: bad counts the bytes that were there, e.g. 2 for E2 82 at the
            // end.
            bad = i;
            return 0;
        }
        auto byte = static_cast<unsigned char>(bytes[at + i]);
        bool ok = i == 1 ? in(byte, low, high) : in(byte, 0x80, 0xBF);
        if (!ok) {
            // The bytes before the offending one form the bad part; the offending byte is read
            // afresh as a possible lead.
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
            // bad is at least 1, so the loop always advances.
            at += bad;
        }
    }
    return text;
}

std::string_view trim_end_white_space(std::string_view text) {
    const auto length = static_cast<int32_t>(text.size());
    int32_t end = length;
    while (end > 0) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(text.data(), 0, previous, c);
        // Stops at an ill-formed sequence (c below 0) as well as at a code point that is not white
        // space; u_isUWhiteSpace tests the Unicode White_Space property.
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view text) {
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        start = next;
    }
    // Trims the start first, then trims the end of what remains.
    return trim_end_white_space(text.substr(static_cast<std::size_t>(start)));
}

std::string_view first_code_points(std::string_view text, std::size_t limit) {
    const auto length = static_cast<int32_t>(text.size());
    int32_t at = 0;
    // U8_FWD_1 steps over one code point, or over an ill-formed sequence as one unit; a limit of 0
    // gives an empty view.
    for (std::size_t count = 0; count < limit && at < length; ++count)
        U8_FWD_1(text.data(), at, length);
    return text.substr(0, static_cast<std::size_t>(at));
}

} // namespace tarnwick::core
