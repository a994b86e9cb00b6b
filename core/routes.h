#pragma once

#include "core/url/url.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Which URLs stay inside the app, which go to the system's opener, and where a deep link leads.
// Pure functions of their arguments; every URL text is parsed as an absolute URL, and text that
// does not parse answers "no" or nothing.
namespace tarnwick::core {

enum class RouteMatch {
    ExactOrSubpath, // the prefix itself, or the prefix, "/" and anything
    SubpathOnly,    // only the prefix, "/" and anything
};

struct Route {
    RouteMatch match;
    std::string_view prefix; // begins with "/", never ends with "/"
};

// Paths of the web app that the main web view shows, tested in this order.
inline constexpr std::array<Route, 19> APP_ROUTES = {{
    {RouteMatch::ExactOrSubpath, "/app"},
    {RouteMatch::ExactOrSubpath, "/channels"},
    {RouteMatch::SubpathOnly, "/invite"},
    {RouteMatch::SubpathOnly, "/template"},
    {RouteMatch::SubpathOnly, "/gift"},
    {RouteMatch::ExactOrSubpath, "/login"},
    {RouteMatch::ExactOrSubpath, "/register"},
    {RouteMatch::ExactOrSubpath, "/reset"},
    {RouteMatch::ExactOrSubpath, "/verify"},
    {RouteMatch::SubpathOnly, "/connections"},
    {RouteMatch::ExactOrSubpath, "/settings"},
    {RouteMatch::ExactOrSubpath, "/store"},
    {RouteMatch::ExactOrSubpath, "/shop"},
    {RouteMatch::ExactOrSubpath, "/discovery"},
    {RouteMatch::ExactOrSubpath, "/guild-discovery"},
    {RouteMatch::ExactOrSubpath, "/activity"},
    {RouteMatch::ExactOrSubpath, "/library"},
    {RouteMatch::ExactOrSubpath, "/quests"},
    {RouteMatch::ExactOrSubpath, "/message-requests"},
}};

// Paths of the app's own origin that belong in the user's browser; tested before APP_ROUTES.
inline constexpr std::array<Route, 3> BROWSER_ONLY_ROUTES = {{
    {RouteMatch::SubpathOnly, "/oauth2"},
    {RouteMatch::ExactOrSubpath, "/authorize"},
    {RouteMatch::ExactOrSubpath, "/developers"},
}};

// Byte-for-byte, case-sensitive.
bool path_has_prefix(std::string_view path, const Route& route);

// The URL is on the app origin (its origin's ASCII serialisation equals `app_origin`) and its
// path is one of BROWSER_ONLY_ROUTES.
bool is_browser_only_path(const url::Url& url, std::string_view app_origin);

// The URL may be shown in the main web view: about:blank, or an app route on the app origin.
// `app_origin` is written as an origin serialises: lower case, no default port, no "/".
bool is_app_url(std::string_view url, std::string_view app_origin);

// The URL may be handed to the system's URL opener: http(s) with a host and no credentials, or
// mailto:.
bool can_open_externally(std::string_view url);

// What the system's URL opener gets for `url`: the serialisation of the parsed URL when
// can_open_externally holds, else nothing. Never the raw text: the opener reads leading blanks or
// a line break in it as a file path.
std::optional<std::string> external_url(std::string_view url);

// The ASCII serialisation of the URL's origin ("null" when opaque); nothing when it does not parse.
std::optional<std::string> url_origin(std::string_view url);

// The app address that a `tarnwick:` deep link opens; nothing for any other text.
std::optional<std::string> deep_link_url(std::string_view link, std::string_view app_origin);

// Every segment is 1 to 64 of A-Z, a-z, 0-9, "-" and "_", or exactly "@me".
bool valid_link_segments(std::span<const std::string_view> segments);

// Appends the non-empty pieces of `path` between "/" separators; they are views into `path`.
void link_path_segments(std::vector<std::string_view>& segments, std::string_view path);

} // namespace tarnwick::core
