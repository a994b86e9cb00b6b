/*
 * Parses and serialises the host part of a URL, appending the text to a string the caller owns.
 * parse_host sends bracketed input to the IPv6 parser and hosts of non-special schemes to the
 * opaque path. Special schemes first try a fast ASCII-only check. Failing that, the host is
 * percent-decoded, converted by ICU's UTS #46 processing, and parsed as IPv4 when the result ends
 * in a number. The ICU handle is created once, on first use, and shared by all later calls.
 */
#include "core/url/host.h"

#include "core/url/percent_encode.h"

#include <cstdlib>
#include <optional>
#include <unicode/uidna.h>

namespace tarnwick::core::url {

static bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

static bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

static bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

static char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// ---- IPv4 ------------------------------------------------------------------------------------

// Numbers beyond 32 bits only need to be known as too large, so they saturate here.
static constexpr uint64_t NUMBER_CAP = uint64_t{1} << 40;

// One dotted part: decimal, "0x" hexadecimal or "0" octal; "0x" alone is zero.
static std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part, as in "1..2", is not a number, and that rejects the whole address in
    // parse_ipv4.
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    // "0x1F" reads as 31 in base 16 and "017" as 15 in base 8, while a lone "0" stays decimal.
    // "0x" leaves no digits, so the loop is skipped and the value is 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        int digit = hex_value(c);
        // A digit at or above the radix, such as '8' in octal or 'a' in decimal, rejects the part.
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        // Clamping at 2^40 keeps the multiply from overflowing on long inputs. The clamped value
        // still fails every range check in parse_ipv4, whose largest limit is 2^32.
        if (value > NUMBER_CAP)
            value = NUMBER_CAP;
    }
    return value;
}

static bool ends_in_a_number(std::string_view input) {
    // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty())
            return false; // the single empty part of "."
    }
    size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // An all-decimal last part counts even when parse_ipv4_number would reject it. For example,
    // "09" has an invalid octal digit, so such hosts go to parse_ipv4 and fail there instead of
    // passing as domains.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return parse_ipv4_number(last).has_value();
}

static Result<uint32_t> parse_ipv4(std::string_view input) {
    // The dot is dropped only when something precedes it, so "." keeps its dot and fails on the
    // empty part.
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    while (true) {
        size_t dot = input.find('.');
        std::string_view part = input.substr(0, dot);
        // The count is tested before storing, so a fifth part gives an error instead of writing
        // past the four slots.
        if (count == 4)
            return make_error("IPv4 address with too many parts");
        auto number = parse_ipv4_number(part);
        if (!number)
            return make_error("IPv4 address with a non-numeric part");
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        input.remove_prefix(dot + 1);
    }
    for (size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return make_error("IPv4 address part out of range");
    }
    uint64_t last = numbers[count - 1];
    // With count parts, the last part may use 5 - count bytes. For "1.2.65535", count is 3, so the
    // last part must be below 2^16; the result is 1.2.255.255.
    if (last >= (uint64_t{1} << (8 * (5 - count))))
        return make_error("IPv4 address out of range");
    uint64_t address = last;
    for (size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

void serialize_ipv4(uint32_t address, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0)
            out += '.';
    }
}

// ---- IPv6 ------------------------------------------------------------------------------------

static Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // at() returns -1 past the end, so every lookahead can test for the end without its own bounds
    // check.
    auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    auto fail = [](const char* why) { return make_error("invalid IPv6 address: {}", why); };

    // A leading "::" consumes both colons, counts the empty first piece, and marks compression at
    // piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail("begins with a single colon");
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return fail("too many pieces");
        // A colon at the start of a piece can only be the second colon of "::", because a piece's
        // own trailing colon is consumed below.
        if (at(p) == ':') {
            if (compress)
                return fail("more than one compression");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // At most four hex digits form a piece. A fifth digit is left unread and then fails as an
        // unexpected character.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 address. They are reread as
        // decimal, and that address needs two free pieces.
        if (at(p) == '.') {
            if (length == 0)
                return fail("empty IPv4 part");
            p -= length;
            if (piece > 6)
                return fail("IPv4 part too late");
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                // Every number after the first needs a dot before it, and at most four numbers are
                // accepted.
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail("bad IPv4 part");
                }
                if (!is_ascii_digit(static_cast<char>(at(p))))
                    return fail("bad IPv4 part");
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    // A number of several digits that starts with 0, such as "01", is rejected; a
                    // lone "0" is accepted.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail("IPv4 part with a leading zero");
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return fail("IPv4 part out of range");
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return fail("IPv4 part too short");
            // The IPv4 form must end the address, so the outer loop stops here.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon fails, while a trailing "::" reaches the compression branch
            // on the next pass.
            if (at(p) == -1)
                return fail("ends with a colon");
        } else if (at(p) != -1) {
            return fail("unexpected character");
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    // Pieces written after the compression point move to the end of the array, and the gap becomes
    // zeros. For "1::2", compress is 2 and piece is 3, so one swap moves the 2 from slot 2 to slot
    // 7.
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("too few pieces");
    }
    return address;
}

void serialize_ipv6(const std::array<uint16_t, 8>& address, std::string& out) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<size_t> compress;
    // Starting at 1 means only runs of two or more zeros qualify.
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        // The strict comparison keeps the earlier of two equal runs. For 1:0:0:2:0:0:0:3, the run
        // at 4 (length 3) wins over the run at 1.
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    out += '[';
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        // At the compression start, "::" is written when the run begins the address. Otherwise a
        // single ":" is written, which joins the previous piece's separator to form "::". The
        // following zeros are then skipped, so all zeros give "[::]".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        // Pieces are written in lower-case hex without leading zeros.
        out += fmt::format("{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    out += ']';
}

// ---- Domains ---------------------------------------------------------------------------------

static bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead bytes 0x80 to 0xc1 and above 0xf4 are rejected here, so two-byte overlong forms
        // never reach the later check.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        // This rejects overlong three- and four-byte forms, values above U+10FFFF, and surrogates.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

static bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Only the start of each dot-separated label is tested, so "axn--b" has no such label while
// "a.xn--b" has one. The input must already be lower-cased.
static bool has_punycode_label(std::string_view lowered) {
    size_t start = 0;
    while (start <= lowered.size()) {
        if (lowered.substr(start, 4) == "xn--")
            return true;
        size_t dot = lowered.find('.', start);
        if (dot == std::string_view::npos)
            return false;
        start = dot + 1;
    }
    return false;
}

static std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// UTS #46 processing: non-transitional, Bidi and joiner checks, no STD3 rules.
static const UIDNA* uts46() {
    // This runs once, on the first call. A failed open stays stored as null, so every later domain
    // that needs IDNA fails with "unavailable".
    static const UIDNA* const idna = [] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                             UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                         &error);
        return U_SUCCESS(error) ? created : nullptr;
    }();
    return idna;
}

// URL hosts leave out the checks of hyphen placement and of label and domain lengths.
static constexpr uint32_t IGNORED_IDNA_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The system's ICU predates the mapping table in which capital sharp s maps to "ß" (not "ss").
static std::string with_current_mappings(std::string_view domain) {
    static constexpr std::string_view CAPITAL_SHARP_S = "\xe1\xba\x9e";
    std::string out(domain);
    for (size_t at = out.find(CAPITAL_SHARP_S); at != std::string::npos; at = out.find(CAPITAL_SHARP_S, at))
        out.replace(at, CAPITAL_SHARP_S.size(), "\xc3\x9f");
    return out;
}

static Result<std::string> uts46_to_ascii(std::string_view input) {
    const UIDNA* idna = uts46();
    if (!idna)
        return make_error("invalid domain: IDNA processing unavailable");
    const std::string mapped = with_current_mappings(input);
    std::string_view domain = mapped;
    // The first buffer guess is twice the input plus 32 bytes. On overflow, ICU reports the needed
    // length, and the second attempt uses exactly that size.
    std::string out(domain.size() * 2 + 32, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(error))
            return make_error("invalid domain {:?}: {}", domain, u_errorName(error));
        // Only error bits outside IGNORED_IDNA_ERRORS reject the domain, so for example an empty
        // label alone still passes.
        if ((info.errors & ~IGNORED_IDNA_ERRORS) != 0)
            return make_error("invalid domain {:?}: IDNA error 0x{:x}", domain, info.errors);
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return make_error("invalid domain {:?}: IDNA output does not fit", domain);
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // Without "xn--" labels, processing an ASCII domain is lower-casing it.
        result = ascii_lowercase(domain);
        // An ASCII domain with an "xn--" label still goes through ICU, so the encoded label is
        // checked.
        if (has_punycode_label(result))
            result = TRY(uts46_to_ascii(result));
    } else {
        if (!is_valid_utf8(domain))
            return make_error("invalid domain: not UTF-8");
        result = TRY(uts46_to_ascii(domain));
    }
    // An empty input takes the ASCII path and fails here.
    if (result.empty())
        return make_error("invalid domain: empty");
    // The check runs on the converted text, which is the form appended to the URL.
    for (char c : result) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return make_error("invalid domain: forbidden character {:?}", c);
    }
    return result;
}

// ---- Hosts -----------------------------------------------------------------------------------

static Result<HostType> parse_opaque_host(std::string_view input, std::string& out) {
    for (char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
            return make_error("invalid host: forbidden character {:?}", c);
    }
    if (input.empty())
        return HostType::Empty;
    append_encoded(out, input, C0_CONTROL_SET);
    return HostType::Opaque;
}

// The common host: ASCII letters, digits, "-" and ".", without "xn--" labels, and not ending in a
// number; it needs nothing but lower-casing.
static bool append_plain_domain(std::string_view input, std::string& out) {
    bool label_start = true;
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_ascii_digit(c) && c != '-' && c != '.')
            return false;
        // An "xn--" label, in any case, is left to the IDNA path.
        if (label_start && (c | 0x20) == 'x' && i + 3 < input.size() && (input[i + 1] | 0x20) == 'n' &&
            input[i + 2] == '-' && input[i + 3] == '-')
            return false;
        label_start = c == '.';
    }
    if (ends_in_a_number(input))
        return false;
    // Only the newly appended bytes are lower-cased, which leaves what out already held unchanged.
    size_t start = out.size();
    out += input;
    for (size_t i = start; i < out.size(); ++i)
        out[i] = ascii_lower(out[i]);
    return true;
}

Result<HostType> parse_host(std::string_view input, bool special, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" has size 1 and fails here rather than being parsed as an empty address.
        if (input.size() < 2 || input.back() != ']')
            return make_error("invalid host: unclosed IPv6 address");
        auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        serialize_ipv6(address, out);
        return HostType::Ipv6;
    }
    // Non-special schemes skip IDNA and IPv4, and only the bracketed IPv6 form is recognised for
    // them.
    if (!special)
        return parse_opaque_host(input, out);
    if (input.empty())
        return make_error("invalid host: empty");
    // Most hosts take this path, which needs no decoding and no ICU call.
    if (append_plain_domain(input, out))
        return HostType::Domain;

    // Decoding comes before IDNA, so "ex%41mple.com" becomes "exAmple.com" and then "example.com".
    std::string decoded = percent_decode(input);
    std::string ascii = TRY(domain_to_ascii(decoded));
    // The IPv4 decision uses the converted text, so digits that IDNA maps to ASCII also count.
    if (ends_in_a_number(ascii)) {
        uint32_t address = TRY(parse_ipv4(ascii));
        serialize_ipv4(address, out);
        return HostType::Ipv4;
    }
    out += ascii;
    return HostType::Domain;
}

} // namespace tarnwick::core::url
