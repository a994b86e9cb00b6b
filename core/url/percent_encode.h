#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The percent-encode sets of URL components, as byte tables. Bytes of 0x80 and above are always
// in every set, so encoding a UTF-8 text byte by byte is its UTF-8 percent-encoding.
namespace tarnwick::core::url {

using EncodeSet = std::array<bool, 256>;

namespace detail {

constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
    for (char c : extra)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr EncodeSet c0_control_set() {
    EncodeSet set{};
    for (int c = 0; c < 256; ++c)
        set[c] = c < 0x20 || c > 0x7e;
    return set;
}

} // namespace detail

inline constexpr EncodeSet C0_CONTROL_SET = detail::c0_control_set();
inline constexpr EncodeSet FRAGMENT_SET = detail::with(C0_CONTROL_SET, " \"<>`");
inline constexpr EncodeSet QUERY_SET = detail::with(C0_CONTROL_SET, " \"#<>");
inline constexpr EncodeSet SPECIAL_QUERY_SET = detail::with(QUERY_SET, "'");
inline constexpr EncodeSet PATH_SET = detail::with(QUERY_SET, "?^`{}");
inline constexpr EncodeSet USERINFO_SET = detail::with(PATH_SET, "/:;=@[\\]^|");

inline void percent_encode_byte(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
}

// Appends one byte, percent-encoded when it is in the set.
inline void append_encoded(std::string& out, unsigned char byte, const EncodeSet& set) {
    if (set[byte])
        percent_encode_byte(out, byte);
    else
        out += static_cast<char>(byte);
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes bytes: a "%" not followed by two hex digits stays as it is.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int high = -1;
        int low = -1;
        if (text[i] == '%' && i + 2 < text.size() && (high = hex_value(text[i + 1])) >= 0 &&
            (low = hex_value(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace tarnwick::core::url
