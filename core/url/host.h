#pragma once

#include "core/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::core::url {

enum class HostType : uint8_t {
    Domain, // an ASCII domain after IDNA processing
    Ipv4,
    Ipv6,
    Opaque, // the host of a non-special URL, kept as written but percent-encoded
    Empty,  // the empty host of "file:///" and "sc://"
};

// Parses the host text of an authority and appends its serialisation to `out` (an IPv6 address
// in brackets). `special` is whether the URL's scheme is special: other schemes get an opaque
// host. On failure `out` may hold a partial result.
Result<HostType> parse_host(std::string_view input, bool special, std::string& out);

// The IDNA step of host parsing: the ASCII form of a (percent-decoded, UTF-8) domain.
Result<std::string> domain_to_ascii(std::string_view domain);

// The dotted or bracketed IP forms, for callers that hold the numbers.
void serialize_ipv4(uint32_t address, std::string& out);
void serialize_ipv6(const std::array<uint16_t, 8>& address, std::string& out);

} // namespace tarnwick::core::url
