#pragma once

#include "core/update/package_kind.h"
#include "core/update/update_info.h"

#include <optional>
#include <string>
#include <string_view>

// Whether a published release is offered to this copy, and how.
namespace tarnwick::core::update {

struct UpdateOffer {
    enum class Action {
        Install, // this copy downloads, verifies and installs the package (AppImage, deb, rpm)
        Notify,  // the user is told and sent to the download page (Flatpak, tar)
    };
    Action action;
    std::string version; // the information's version text as written
    UpdateAsset asset;

    bool operator==(const UpdateOffer&) const = default;
};

// "developer" when the setting, trimmed, is "developer" in any ASCII case; else "production".
std::string_view update_channel_from(std::string_view setting);

// The channel this program was built for.
std::string_view update_channel();

// The offer for a copy at `current_version` of `kind` on `channel`: nothing when the release is of
// another channel, not newer, a pre-release on "production", or has no valid package for `kind`.
std::optional<UpdateOffer> check_for_update(const UpdateInfo& info, std::string_view current_version,
                                            PackageKind kind, std::string_view channel);

} // namespace tarnwick::core::update
