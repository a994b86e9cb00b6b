#pragma once

#include "core/error.h"
#include "core/url/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core::url {

// A URL's origin: a (scheme, host, port) tuple, or opaque.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host; // serialised
    std::optional<uint16_t> port;

    // "scheme://host[:port]", or "null" for an opaque origin.
    std::string ascii_serialization() const;
    bool operator==(const Origin&) const = default;
};

// A parsed absolute URL. It keeps its serialisation and the offsets of its components, so every
// getter is a view into href().
class Url {
  public:
    // Parses an absolute URL (there is no base URL). Failure when the text is no valid URL.
    static Result<Url> parse(std::string_view input);

    // The serialisation, fragment included.
    const std::string& href() const { return m_href; }
    std::string_view scheme() const { return view(0, m_scheme_end); }
    bool is_special() const { return m_special; }
    std::string_view username() const { return view(m_username_start, m_username_end); }
    std::string_view password() const { return view(m_password_start, m_password_end); }
    // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for an empty host); nothing
    // when the URL has no host at all ("mailto:x", "sc:/path").
    std::optional<std::string_view> host() const;
    HostType host_type() const { return m_host_type; }
    // Nothing when the port is absent or the scheme's default.
    std::optional<uint16_t> port() const { return m_port; }
    // The serialised path: "/a/b", "" for an empty path, or the opaque path ("blank" of about:blank).
    std::string_view path() const;
    bool has_opaque_path() const { return m_opaque_path; }
    // Without the leading "?" and "#"; nothing when absent, "" when present but empty.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    Origin origin() const;

    bool operator==(const Url& other) const { return m_href == other.m_href; }

  private:
    friend class Parser;
    Url() = default;

    std::string_view view(size_t begin, size_t end) const {
        return std::string_view(m_href).substr(begin, end - begin);
    }
    size_t path_end() const;

    static constexpr uint32_t NONE = UINT32_MAX;

    std::string m_href;
    uint32_t m_scheme_end = 0;
    uint32_t m_username_start = 0;
    uint32_t m_username_end = 0;
    uint32_t m_password_start = 0;
    uint32_t m_password_end = 0;
    uint32_t m_host_start = NONE; // NONE: the host is null
    uint32_t m_host_end = NONE;
    uint32_t m_path_start = 0;
    uint32_t m_query_start = NONE;    // index of "?"
    uint32_t m_fragment_start = NONE; // index of "#"
    std::optional<uint16_t> m_port;
    HostType m_host_type = HostType::Empty;
    bool m_special = false;
    bool m_opaque_path = false;
};

// The default port of a special scheme; nothing for "file" and every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

} // namespace tarnwick::core::url
