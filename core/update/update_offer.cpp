/*
 * Decides whether a parsed release is offered to this copy. The build's channel setting is first
 * reduced to one of two channel names. check_for_update then filters the release by channel,
 * version order, pre-release status and package validity, in that order, and any failure gives no
 * offer. The package kind then decides between installing and only notifying.
 */
#include "core/update/update_offer.h"

#include "core/build_config.h"

#include <algorithm>

namespace tarnwick::core::update {

static bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view update_channel_from(std::string_view setting) {
    while (!setting.empty() && ascii_space(setting.front()))
        setting.remove_prefix(1);
    while (!setting.empty() && ascii_space(setting.back()))
        setting.remove_suffix(1);
    // Any other value, including an empty or unknown one, falls back to production; for example, "
    // Developer " gives "developer".
    return equals_ignoring_ascii_case(setting, "developer") ? "developer" : "production";
}

std::string_view update_channel() {
    return update_channel_from(build_config::update_channel());
}

std::optional<UpdateOffer> check_for_update(const UpdateInfo& info, std::string_view current_version,
                                            PackageKind kind, std::string_view channel) {
    // An unparsable current version gives no offer rather than an error.
    auto current = parse_version(current_version);
    if (!current)
        return std::nullopt;
    // The channel must match exactly, and compare_versions is strict, so an equal version gives no
    // offer.
    if (info.channel != channel || !compare_versions(info.version, *current))
        return std::nullopt;
    if (channel == "production" && info.version.pre)
        return std::nullopt;
    auto asset = pick_update_asset(info, kind);
    if (!asset)
        return std::nullopt;
    auto action = installs_itself(kind) ? UpdateOffer::Action::Install : UpdateOffer::Action::Notify;
    return UpdateOffer{action, info.version_text, std::move(*asset)};
}

} // namespace tarnwick::core::update
