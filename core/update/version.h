#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Release versions of the form major.minor.patch, with an optional pre-release part after a "-"
// and build metadata after a "+" that no comparison looks at.
namespace tarnwick::core::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The text after the first "-" and before any "+", as written; never empty when present.
    std::optional<std::string> pre;

    bool operator==(const Version&) const = default;
};

// `text` trimmed of Unicode white space; nothing when it breaks the rules (not exactly three
// unsigned 64-bit numbers, or a "-" with nothing after it).
std::optional<Version> parse_version(std::string_view text);

// True when `a` is newer than `b`. A strict order: a release is newer than its pre-releases, and
// pre-release pieces compare numerically, as bytes, or with text above numbers.
bool compare_versions(const Version& a, const Version& b);

} // namespace tarnwick::core::update
