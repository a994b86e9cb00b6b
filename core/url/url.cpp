/*
 * Parses an absolute URL string into a Url that owns its serialisation plus the offset of each
 * component, and derives origins from it. Url::parse trims and cleans the input, dropping tabs and
 * newlines and repairing ill-formed UTF-8, then hands it to a Parser. Parser::run walks the input
 * once through a state machine and appends each component, already normalised and percent-encoded,
 * to m_href while recording where that component begins. finish_segment closes path segments one
 * at a time and resolves dot segments against what is already written, and append_run copies long
 * plain stretches in one go. The Url getters then only slice m_href by those offsets.
 */
#include "core/url/url.h"

#include "core/url/percent_encode.h"

#include <string>

namespace tarnwick::core::url {

namespace {

// Code point that at() gives for any index outside the input; every state treats it as the end of
// input.
constexpr int END = -1;

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
// ASCII-only lowering: bytes outside A-Z, including those of 0x80 and above, pass through
// unchanged.
char lower(int c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}

// Compares ASCII case-insensitively, so "%2E" and "%2e" both match in the dot tests below.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A segment also counts as "." when its dot is percent-encoded, in either case.
bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

// The four spellings of "..": each dot written plainly or as %2e in either case, e.g. ".%2E".
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// True for "C:" and "c|"; for file URLs finish_segment rewrites the "|" form to ":".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The UTF-16 code unit of a surrogate written as three bytes (ED A0-BF 80-BF), else 0.
unsigned encoded_surrogate(std::string_view text, size_t i) {
    // All three bytes must be present, so i + 2 has to be a valid index.
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xed)
        return 0;
    auto second = static_cast<unsigned char>(text[i + 1]);
    auto third = static_cast<unsigned char>(text[i + 2]);
    if (second < 0xa0 || second > 0xbf || third < 0x80 || third > 0xbf)
        return 0;
    // Keeps six bits from each continuation byte: ED A0 80 gives 0xD800 and ED B0 80 gives 0xDC00,
    // so every result lies in 0xD800-0xDFFF.
    return 0xd000u | ((second & 0x3fu) << 6) | (third & 0x3fu);
}

// Always writes a four-byte sequence; the pair formula in replace_invalid_utf8 only yields code
// points from 0x10000 to 0x10FFFF, which fit that form.
void append_utf8(std::string& out, uint32_t code_point) {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
}

// Bytes that are not UTF-8 become U+FFFD, as decoding the input text would make them. Text that
// was UTF-16 may carry its surrogates encoded one by one: a pair is the character it stands for,
// a lone one a single U+FFFD, as converting that text to a string of scalar values gives.
std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // ASCII bytes are copied as they are.
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A three-byte surrogate is handled before the general check, which would reject its ED
        // A0-BF start.
        if (unsigned unit = encoded_surrogate(text, i)) {
            unsigned low = encoded_surrogate(text, i + 3);
            // A high surrogate (below 0xDC00) followed by a low one combines: ED A0 BD ED B8 80
            // gives 0xD83D and 0xDE00, so 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
            // four bytes while six input bytes are consumed.
            if (unit < 0xdc00 && low >= 0xdc00) {
                append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                i += 6;
            } else {
                // A lone or reversed surrogate is three bytes and becomes one U+FFFD; a surrogate
                // that follows is judged on its own in the next round.
                out += "\xef\xbf\xbd";
                i += 3;
            }
            continue;
        }
        // Expected length from the lead byte; 0 for continuation bytes, C0, C1 and F5-FF, which
        // never start a sequence.
        size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                        : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4 ? 4
                                                 : 0;
        size_t valid = 0;
        if (length != 0) {
            // valid counts the bytes matched so far, the lead included.
            valid = 1;
            while (valid < length && i + valid < text.size()) {
                auto next = static_cast<unsigned char>(text[i + valid]);
                unsigned char low = 0x80;
                unsigned char high = 0xbf;
                // Only the second byte has tighter bounds. They exclude overlong forms (E0, F0),
                // surrogates (ED) and values past U+10FFFF (F4).
                if (valid == 1) {
                    if (c == 0xe0)
                        low = 0xa0;
                    else if (c == 0xed)
                        high = 0x9f;
                    else if (c == 0xf0)
                        low = 0x90;
                    else if (c == 0xf4)
                        high = 0x8f;
                }
                if (next < low || next > high)
                    break;
                ++valid;
            }
        }
        if (length != 0 && valid == length) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // One U+FFFD per maximal ill-formed prefix: for E2 82 41, valid stops at 2, so E2 82
        // becomes one U+FFFD and 41 is read next. A byte that cannot lead is skipped alone.
        out += "\xef\xbf\xbd";
        i += valid == 0 ? 1 : valid;
    }
    return out;
}

// Returns whether a tab, LF or CR occurs. has_high is only ever set, never cleared, so the caller
// must start it false.
bool needs_cleaning(std::string_view text, bool& has_high) {
    bool tabs = false;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        tabs |= b == '\t' || b == '\n' || b == '\r';
        has_high |= b >= 0x80;
    }
    return tabs;
}

// Runs of plain bytes end at a byte to encode or at one that ends the component (`*_STOPS`).
constexpr EncodeSet PATH_STOPS = detail::with(EncodeSet{}, "/?#");
constexpr EncodeSet SPECIAL_PATH_STOPS = detail::with(PATH_STOPS, "\\");
constexpr EncodeSet FRAGMENT_STOPS = detail::with(EncodeSet{}, "#");
// The fragment runs to the end of input, so nothing stops it.
constexpr EncodeSet NO_STOPS{};
// Each *_RUN set is an encode set with its stops added, so the plain-byte scan in append_run halts
// at the stops too; append_run then breaks on a stop instead of encoding it.
constexpr EncodeSet PATH_RUN = detail::with(PATH_SET, "/?#");
constexpr EncodeSet SPECIAL_PATH_RUN = detail::with(PATH_RUN, "\\");
constexpr EncodeSet QUERY_RUN = detail::with(QUERY_SET, "#");
constexpr EncodeSet SPECIAL_QUERY_RUN = detail::with(SPECIAL_QUERY_SET, "#");

} // namespace

// Exact, case-sensitive match; the parser passes the scheme after lowering it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// The basic URL parser without a base URL or state override: one pass over the input, writing
// the serialisation as it goes.
class Parser {
  public:
    // Keeps only a view of input, which must outlive run(). Reserves a little more than the input
    // length because the serialisation can be longer than the input.
    explicit Parser(std::string_view input) : m_input(input) { m_url.m_href.reserve(input.size() + 8); }

    Result<Url> run();

  private:
    // One state per step of the parse. run() keeps the current state locally and, to hand a code
    // point to the next state, steps p back by one.
    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // Reads the byte at i as 0-255, or END for any index below 0 or at or past the end, so
    // look-ahead such as at(p + 1) needs no bounds check.
    int at(ptrdiff_t i) const {
        return i >= 0 && static_cast<size_t>(i) < m_input.size() ? static_cast<unsigned char>(m_input[i])
                                                                 : END;
    }
    // Backslash separates like "/" only in special URLs.
    bool is_slash(int c) const { return c == '/' || (m_url.m_special && c == '\\'); }
    // The user info, the host and the port all end at these code points.
    bool ends_authority(int c) const { return c == END || c == '?' || c == '#' || is_slash(c); }

    // Offsets are stored as 32-bit values; each one is the length of the serialisation at the
    // moment it is recorded.
    uint32_t size() const { return static_cast<uint32_t>(m_url.m_href.size()); }
    void start_authority() { m_url.m_href += "//"; }
    // Records an empty host at the current end with empty user-info ranges, as file URLs have
    // after "//".
    void set_empty_host() {
        m_url.m_username_start = m_url.m_username_end = m_url.m_password_start = m_url.m_password_end =
            size();
        m_url.m_host_start = m_url.m_host_end = size();
        m_url.m_host_type = HostType::Empty;
    }
    Result<void> write_host(std::string_view text);
    // The path begins where the output ends now; the Path state or finish_segment writes the first
    // segment's "/" later.
    void begin_path() { m_url.m_path_start = size(); }
    // The recorded offset is that of "?" itself; query() skips it.
    void start_query() {
        m_url.m_query_start = size();
        m_url.m_href += '?';
    }
    void start_fragment() {
        m_url.m_fragment_start = size();
        m_url.m_href += '#';
    }
    // Either slash leads on to `next`; anything else opens the path with this code point.
    State file_slash_or_path(int c, State next, ptrdiff_t& p) {
        if (c == '/' || c == '\\')
            return next;
        // Used by File and FileSlash: with p stepped back, the same code point starts the first
        // path segment.
        begin_path();
        --p;
        return State::Path;
    }
    // "?" opens the query and "#" the fragment; false for any other code point.
    bool open_query_or_fragment(int c, State& state) {
        if (c == '?') {
            start_query();
            state = State::Query;
        } else if (c == '#') {
            start_fragment();
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    }
    void shorten_path();
    ptrdiff_t append_run(ptrdiff_t p, const EncodeSet& set, const EncodeSet& stops);
    void finish_segment(int c);

    std::string_view m_input;
    Url m_url;
    // Host text collected byte by byte in FileHost, written unencoded until write_host handles it.
    std::string m_buffer;
    // User info split at its first ":" and already encoded with USERINFO_SET; write_host places it
    // in the output.
    std::string m_username;
    std::string m_password;
    size_t m_segment_start = std::string::npos; // the open segment's "/" in the output
    // Path segments written so far; shorten_path pops one only while this is above zero.
    size_t m_segments = 0;
    // Whether the scheme is "file", which turns on drive-letter handling.
    bool m_file = false;
};

Result<void> Parser::write_host(std::string_view text) {
    std::string& out = m_url.m_href;
    m_url.m_username_start = size();
    out += m_username;
    m_url.m_username_end = m_url.m_password_start = size();
    if (!m_password.empty()) {
        out += ':';
        m_url.m_password_start = size();
        out += m_password;
    }
    m_url.m_password_end = size();
    if (!m_username.empty() || !m_password.empty())
        out += '@';
    m_url.m_host_start = size();
    m_url.m_host_type = TRY(parse_host(text, m_url.m_special, out));
    m_url.m_host_end = size();
    return {};
}

// Appends the input from `p` on, encoded with `set`, up to a byte of `stops`; gives the index of
// the last byte taken.
ptrdiff_t Parser::append_run(ptrdiff_t p, const EncodeSet& set, const EncodeSet& stops) {
    std::string& out = m_url.m_href;
    size_t i = static_cast<size_t>(p);
    const size_t n = m_input.size();
    while (i < n) {
        // Finds the end of the stretch of bytes outside the set and copies it in one append.
        size_t plain = i;
        while (plain < n && !set[static_cast<unsigned char>(m_input[plain])])
            ++plain;
        out.append(m_input.data() + i, plain - i);
        i = plain;
        if (i == n)
            break;
        auto b = static_cast<unsigned char>(m_input[i]);
        // A stop ends the run without being consumed.
        if (stops[b])
            break;
        percent_encode_byte(out, b);
        ++i;
    }
    // One less than the index of the stop or the end, so the ++p in run() lands on it. For the
    // path "a b/c" the run copies "a", writes "%20", copies "b" and returns the index of "b".
    return static_cast<ptrdiff_t>(i) - 1;
}

void Parser::shorten_path() {
    std::string& out = m_url.m_href;
    if (m_segments == 0)
        return;
    if (m_file && m_segments == 1 &&
        is_normalized_windows_drive_letter(std::string_view(out).substr(m_url.m_path_start + 1)))
        return;
    // Because m_segments is above zero, the last "/" belongs to the path and not to the scheme or
    // authority.
    size_t slash = out.rfind('/');
    out.resize(slash);
    --m_segments;
}

// A path separator, "?", "#" or the end closes the open segment (an empty one when none is open).
void Parser::finish_segment(int c) {
    std::string& out = m_url.m_href;
    // Opens an empty segment when a terminator comes with no segment open, e.g. the middle of
    // "a//b" or a trailing "/".
    if (m_segment_start == std::string::npos) {
        m_segment_start = out.size();
        out += '/';
    }
    std::string_view segment = std::string_view(out).substr(m_segment_start + 1);
    bool slash = is_slash(c);
    // A ".." drops itself and the segment before it. When the path ends here (end, "?" or "#"), an
    // empty segment is left, so "/a/b/.." becomes "/a/".
    if (is_double_dot(segment)) {
        out.resize(m_segment_start);
        shorten_path();
        if (!slash) {
            out += '/';
            ++m_segments;
        }
    } else if (is_single_dot(segment)) {
        out.resize(m_segment_start);
        if (!slash) {
            out += '/';
            ++m_segments;
        }
    } else {
        // The first segment of a file path, "C|" for example, is normalised to "C:"; index + 2 is
        // the segment's second byte.
        if (m_file && m_segments == 0 && is_windows_drive_letter(segment))
            out[m_segment_start + 2] = ':';
        ++m_segments;
    }
    // No segment is open now; the next byte that is not a terminator opens one.
    m_segment_start = std::string::npos;
}

Result<Url> Parser::run() {
    std::string& out = m_url.m_href;
    State state = State::SchemeStart;
    // Set at the first ":" of the user info; any later colon is encoded into the password.
    bool password_token_seen = false;
    // Accumulated port value, capped at 65536 so that a long digit string cannot overflow.
    uint32_t port = 0;
    bool port_digits = false;
    const auto n = static_cast<ptrdiff_t>(m_input.size());

    // Each pass reads the code point at p; a state that wants another state to read the same code
    // point steps p back. The loop ends after a pass leaves p at or past the end, so END keeps
    // reaching states until one of them stops stepping back.
    for (ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
        // The first code point must be a letter. An input with no ":" at all fails in the Scheme
        // state when it reaches END.
        case State::SchemeStart:
            if (!is_alpha(c))
                return make_error("invalid URL: no scheme");
            out += lower(c);
            state = State::Scheme;
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                out += lower(c);
                break;
            }
            if (c != ':')
                return make_error("invalid URL: no scheme");
            m_url.m_scheme_end = size();
            out += ':';
            // scheme() can be read here because m_scheme_end is already set.
            m_url.m_special = is_special_scheme(m_url.scheme());
            m_file = m_url.scheme() == "file";
            if (m_file) {
                state = State::File;
            } else if (m_url.m_special) {
                state = State::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
                state = State::PathOrAuthority;
                ++p;
            } else {
                // Anything else after ":", as in "mailto:x", is an opaque path.
                m_url.m_opaque_path = true;
                begin_path();
                state = State::OpaquePath;
            }
            break;

        // Two slashes are skipped together. Otherwise p steps back and the next state skips any
        // run of "/" and "\", so "http:a" and "http:\\a" both reach the authority.
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && at(p + 1) == '/')
                ++p;
            else
                --p;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                start_authority();
                state = State::Authority;
                // The first code point that is not a slash is read again as the start of the
                // authority.
                --p;
            }
            break;

        case State::PathOrAuthority:
            // A second "/" after the skipped one starts an authority; otherwise the text from c on
            // is a path, e.g. "sc:/a" gives the path "/a".
            if (c == '/') {
                start_authority();
                state = State::Authority;
            } else {
                begin_path();
                state = State::Path;
                --p;
            }
            break;

        case State::Authority: {
            // Everything up to the last "@" before the end of the authority is user info; an
            // "@" inside it is encoded like any other user-info character.
            const ptrdiff_t start = p;
            ptrdiff_t last_at = -1;
            // Scans forward to the end of the authority without writing anything.
            while (!ends_authority(at(p))) {
                if (at(p) == '@')
                    last_at = p;
                ++p;
            }
            if (last_at >= 0) {
                // An "@" directly before the end of the authority leaves no host.
                if (last_at + 1 == p)
                    return make_error("invalid URL: credentials without a host");
                for (char b : m_input.substr(start, last_at - start)) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? m_password : m_username,
                                   static_cast<unsigned char>(b), USERINFO_SET);
                }
                // p is left on the last "@", so the next pass starts the host after it; without an
                // "@" the host starts at the authority's first byte.
                p = last_at;
            } else {
                p = start - 1;
            }
            state = State::Host;
            break;
        }

        case State::Host: {
            const ptrdiff_t start = p;
            bool inside_brackets = false;
            int d = at(p);
            // Colons between "[" and "]" belong to an IPv6 address, so in "[::1]:8080" the host
            // ends at the colon after "]".
            while (!(d == ':' && !inside_brackets) && !ends_authority(d)) {
                if (d == '[')
                    inside_brackets = true;
                else if (d == ']')
                    inside_brackets = false;
                d = at(++p);
            }
            std::string_view text = m_input.substr(start, p - start);
            // p stays on the ":", so the next pass reads the first port byte.
            if (d == ':') {
                if (text.empty())
                    return make_error("invalid URL: no host");
                TRY(write_host(text));
                state = State::Port;
            } else {
                // The terminator is read again by PathStart.
                --p;
                if (m_url.m_special && text.empty())
                    return make_error("invalid URL: no host");
                TRY(write_host(text));
                begin_path();
                state = State::PathStart;
            }
            break;
        }

        case State::Port:
            if (is_digit(c)) {
                // Example "99999": 9999 grows to 99990 + 9, which is capped to 65536 and then
                // refused below.
                port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(c - '0'), 65536);
                port_digits = true;
            } else if (ends_authority(c)) {
                if (port_digits) {
                    if (port > 65535)
                        return make_error("invalid URL: port out of range");
                    // A port equal to the scheme's default, such as 443 for https, is dropped. For
                    // a scheme with no default the comparison with nothing is always unequal, so
                    // the port is kept.
                    if (default_port(m_url.scheme()) != port) {
                        m_url.m_port = static_cast<uint16_t>(port);
                        out += ':';
                        out += std::to_string(port);
                    }
                }
                begin_path();
                state = State::PathStart;
                --p;
            } else {
                // Any other byte in the port, a letter for example, fails the parse.
                return make_error("invalid URL: bad port");
            }
            break;

        // A file URL always gets "//" and an empty host first; FileHost may replace that host
        // later.
        case State::File:
            start_authority();
            set_empty_host();
            state = file_slash_or_path(c, State::FileSlash, p);
            break;

        case State::FileSlash:
            state = file_slash_or_path(c, State::FileHost, p);
            break;

        case State::FileHost:
            // The collected text ends at a slash, "?", "#" or the end, each of which the next
            // state reads again.
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(m_buffer)) {
                    // "file://C:/" names a drive, not a host: the letter opens the path.
                    begin_path();
                    // The drive letter becomes the first path segment, opened here so that
                    // finish_segment normalises "C|" and counts it.
                    m_segment_start = size();
                    out += '/';
                    out += m_buffer;
                    m_buffer.clear();
                    state = State::Path;
                } else if (m_buffer.empty()) {
                    begin_path();
                    state = State::PathStart;
                } else {
                    TRY(write_host(m_buffer));
                    // A host of "localhost" is cut from the output again and replaced by the empty
                    // host.
                    if (m_url.host() == "localhost") {
                        out.resize(m_url.m_host_start);
                        set_empty_host();
                    }
                    m_buffer.clear();
                    begin_path();
                    state = State::PathStart;
                }
            } else {
                m_buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            if (m_url.m_special) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (!open_query_or_fragment(c, state) && c != END) {
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;

        case State::Path:
            // A terminator closes the segment and, for "?" or "#", also switches state; END and a
            // slash only close it.
            if (c == END || is_slash(c) || c == '?' || c == '#') {
                finish_segment(c);
                open_query_or_fragment(c, state);
            } else {
                // The segment's "/" is written before its first byte, so m_segment_start points at
                // it.
                if (m_segment_start == std::string::npos) {
                    m_segment_start = out.size();
                    out += '/';
                }
                // The run takes every byte up to the next terminator and leaves p on its last
                // byte.
                p = append_run(p, m_url.m_special ? SPECIAL_PATH_RUN : PATH_RUN,
                               m_url.m_special ? SPECIAL_PATH_STOPS : PATH_STOPS);
            }
            break;

        case State::OpaquePath:
            if (open_query_or_fragment(c, state))
                break;
            if (c == ' ') {
                // A blank before "?" or "#" is encoded so that it survives the trimming of a
                // re-parse once the query or fragment is gone.
                int next = at(p + 1);
                out += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != END) {
                // In an opaque path only controls and bytes of 0x80 and above are encoded.
                append_encoded(out, static_cast<unsigned char>(c), C0_CONTROL_SET);
            }
            break;

        case State::Query:
            // A "#" ends the query; the run below stops on it without writing it.
            if (c == '#') {
                start_fragment();
                state = State::Fragment;
            } else if (c != END) {
                p = append_run(p, m_url.m_special ? SPECIAL_QUERY_RUN : QUERY_RUN, FRAGMENT_STOPS);
            }
            break;

        case State::Fragment:
            // The fragment takes the rest of the input; a later "#" is copied as it is.
            if (c != END)
                p = append_run(p, FRAGMENT_SET, NO_STOPS);
            break;
        }
        if (p >= n)
            break;
    }

    // A path that begins with an empty segment and has no host would read back as an
    // authority; "/." keeps it a path.
    if (m_url.m_host_start == Url::NONE && !m_url.m_opaque_path &&
        std::string_view(out).substr(m_url.m_path_start).starts_with("//")) {
        // Inserted at the path's start, so every offset after it moves by two. For example
        // "sc:/.//p" has the path "//p" once the "." is dropped, and serialises again as
        // "sc:/.//p".
        out.insert(m_url.m_path_start, "/.");
        m_url.m_path_start += 2;
        if (m_url.m_query_start != Url::NONE)
            m_url.m_query_start += 2;
        if (m_url.m_fragment_start != Url::NONE)
            m_url.m_fragment_start += 2;
    }
    // With no host, the user-info ranges sit just after the scheme's ":" and read as empty.
    if (m_url.m_host_start == Url::NONE)
        m_url.m_username_start = m_url.m_username_end = m_url.m_password_start = m_url.m_password_end =
            m_url.m_scheme_end + 1;
    return std::move(m_url);
}

Result<Url> Url::parse(std::string_view input) {
    // Strips leading and trailing bytes up to 0x20, that is controls and space.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    bool has_high = false;
    bool tabs = needs_cleaning(input, has_high);
    // Input that needs no cleaning is parsed in place, with no copy.
    if (!tabs && !has_high)
        return Parser(input).run();
    // The Parser holds only a view, so cleaned must live until run() returns, as it does in the
    // return statement below.
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    // Tabs and newlines are removed first, so a byte sequence they split is judged as joined.
    if (has_high)
        cleaned = replace_invalid_utf8(cleaned);
    return Parser(cleaned).run();
}

std::optional<std::string_view> Url::host() const {
    if (m_host_start == NONE)
        return std::nullopt;
    return view(m_host_start, m_host_end);
}

// The path ends where the query starts or, without one, where the fragment starts.
size_t Url::path_end() const {
    if (m_query_start != NONE)
        return m_query_start;
    if (m_fragment_start != NONE)
        return m_fragment_start;
    return m_href.size();
}

std::string_view Url::path() const {
    return view(m_path_start, path_end());
}

std::optional<std::string_view> Url::query() const {
    if (m_query_start == NONE)
        return std::nullopt;
    // Ends at the fragment if there is one; the + 1 skips the "?".
    size_t end = m_fragment_start != NONE ? m_fragment_start : m_href.size();
    return view(m_query_start + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (m_fragment_start == NONE)
        return std::nullopt;
    return view(m_fragment_start + 1, m_href.size());
}

// A blob URL takes the origin of the URL in its path only when that URL is http or https; any
// other scheme, or a path that does not parse, gives an opaque origin.
Origin Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        auto inner = Url::parse(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return Origin{};
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp")
        return Origin{false, std::string(s), std::string(host().value_or("")), m_port};
    // file and every non-special scheme give an opaque origin.
    return Origin{};
}

std::string Origin::ascii_serialization() const {
    if (opaque)
        return "null";
    std::string out = fmt::format("{}://{}", scheme, host);
    if (port)
        out += fmt::format(":{}", *port);
    return out;
}

} // namespace tarnwick::core::url
