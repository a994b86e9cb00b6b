#pragma once

#include "core/error.h"
#include "core/update/package_kind.h"
#include "core/update/version.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The update information file "latest-native.yml" and the packages it lists.
namespace tarnwick::core::update {

// One package of a release.
struct UpdateAsset {
    std::string file;   // "linux/" and a file name, relative to the download base
    std::uint64_t size; // exact length in bytes, never 0
    std::string sha512; // Base64 of the SHA-512 digest, 88 characters

    bool operator==(const UpdateAsset&) const = default;
};

struct UpdateInfo {
    Version version;
    std::string version_text; // the "version" value as written, untrimmed: what the user is shown
    std::string notes;        // at most 4000 characters; empty when absent
    std::string channel;      // "production" when absent
    nlohmann::json document;  // the whole document, for the asset lookup
};

// Reads the file's text. The error's message is user-readable.
Result<UpdateInfo> parse_update_info(std::string_view text);

// The package for `kind` on x64 Linux, or nothing when it is missing or breaks a rule.
std::optional<UpdateAsset> pick_update_asset(const UpdateInfo& info, PackageKind kind);

// Whether `file` is "linux", "macos" or "win", a "/" and a plain name of 1 to 128 bytes of
// letters, digits, spaces, ".", "_" and "-" that does not begin with "."; no ".." anywhere.
bool valid_asset_file(std::string_view file);

} // namespace tarnwick::core::update
