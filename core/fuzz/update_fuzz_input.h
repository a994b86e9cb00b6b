#pragma once

// Runs one input through the update information reader and the version rules: the bytes as an
// information file and as versions, and checks that comparing versions is a strict order.
// Shared by the libFuzzer target and the bounded randomized test.
#include "core/update/update_info.h"
#include "core/update/version.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::core::update::fuzz {

// Irreflexive, asymmetric and transitive; false with the first broken rule's name in `broken`.
inline bool strict_order(const std::array<Version, 3>& v, const char** broken) {
    auto newer = [&](int a, int b) { return compare_versions(v[a], v[b]); };
    for (int a = 0; a < 3; ++a) {
        if (newer(a, a)) {
            *broken = "irreflexive";
            return false;
        }
        for (int b = 0; b < 3; ++b) {
            if (newer(a, b) && newer(b, a)) {
                *broken = "asymmetric";
                return false;
            }
            for (int c = 0; c < 3; ++c) {
                if (newer(a, b) && newer(b, c) && !newer(a, c)) {
                    *broken = "transitive";
                    return false;
                }
            }
        }
    }
    return true;
}

inline void run_update_fuzz_input(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto info = parse_update_info(text)) {
        for (PackageKind kind : {PackageKind::AppImage, PackageKind::Deb, PackageKind::Rpm,
                                 PackageKind::Flatpak, PackageKind::Tar}) {
            if (auto asset = pick_update_asset(*info, kind);
                asset && (asset->size == 0 || !valid_asset_file(asset->file)))
                __builtin_trap();
        }
    }

    // Three versions from the input's lines; a line that does not parse stands for 0.0.0.
    std::array<Version, 3> versions;
    std::string_view rest = text;
    for (auto& version : versions) {
        auto end = rest.find('\n');
        if (auto parsed = parse_version(rest.substr(0, end)))
            version = std::move(*parsed);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const char* broken = nullptr;
    if (!strict_order(versions, &broken))
        __builtin_trap();
}

} // namespace tarnwick::core::update::fuzz
