#pragma once

#include "core/routes.h"
#include "core/url/url.h"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

// What must hold for any input, shared by the fuzz target and the randomized test: parsing its
// own serialisation gives the same URL back, and a deep link leads only to the app's origin.
// Gives a description of the first broken rule, or nothing.
namespace tarnwick::core::url::fuzz {

inline constexpr std::string_view APP_ORIGIN = "https://app.tarnwick.chat";

inline std::optional<std::string> check(std::string_view input) {
    auto url = Url::parse(input);
    if (url) {
        const std::string& href = url->href();
        auto again = Url::parse(href);
        if (!again)
            return fmt::format("serialisation {:?} does not parse: {}", href, again.error().message);
        if (again->href() != href)
            return fmt::format("serialisation {:?} parses as {:?}", href, again->href());
        if (again->host() != url->host() || again->path() != url->path() || again->query() != url->query() ||
            again->fragment() != url->fragment() || again->username() != url->username() ||
            again->password() != url->password() || again->port() != url->port() ||
            again->origin() != url->origin())
            return fmt::format("components of {:?} change when parsed again", href);
        if (href.find_first_of("\t\n\r") != std::string::npos ||
            static_cast<unsigned char>(href.front()) <= 0x20 ||
            static_cast<unsigned char>(href.back()) <= 0x20)
            return fmt::format("serialisation {:?} holds what parsing strips", href);
    }
    (void)is_app_url(input, APP_ORIGIN);
    (void)can_open_externally(input);
    (void)url_origin(input);
    if (auto link = deep_link_url(input, APP_ORIGIN)) {
        if (url_origin(*link) != APP_ORIGIN)
            return fmt::format("deep link {:?} leads to {:?}", input, *link);
    }
    return std::nullopt;
}

} // namespace tarnwick::core::url::fuzz
