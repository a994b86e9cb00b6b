/*
 * Decides where a URL belongs. On the app origin, BROWSER_ONLY_ROUTES are tested before APP_ROUTES
 * and win over them, and only what passes is shown in the web view. External opening is limited to
 * http(s) with a host and no credentials, or mailto, and the opener gets the re-serialised URL.
 * Links of the tarnwick scheme are split by link_path_segments, checked by valid_link_segments and
 * rebuilt on the app origin. Every function parses its own text, so text that fails to parse gives
 * false or nothing.
 */
#include "core/routes.h"

#include <algorithm>

namespace tarnwick::core {

// The text after the prefix must be empty or start with "/", so a prefix never matches part of a
// longer word. For "/invite" (SubpathOnly), "/invite/abc" matches, while "/invites" and "/invite"
// alone do not. For "/app" (ExactOrSubpath), "/app" itself also matches.
bool path_has_prefix(std::string_view path, const Route& route) {
    if (!path.starts_with(route.prefix))
        return false;
    std::string_view rest = path.substr(route.prefix.size());
    if (rest.empty())
        return route.match == RouteMatch::ExactOrSubpath;
    return rest.front() == '/';
}

static bool matches_any(std::string_view path, std::span<const Route> routes) {
    return std::ranges::any_of(routes, [&](const Route& route) { return path_has_prefix(path, route); });
}

bool is_browser_only_path(const url::Url& url, std::string_view app_origin) {
    return url.origin().ascii_serialization() == app_origin && matches_any(url.path(), BROWSER_ONLY_ROUTES);
}

bool is_app_url(std::string_view text, std::string_view app_origin) {
    auto url = url::Url::parse(text);
    if (!url)
        return false;
    // about:blank has an opaque origin, so it has to be accepted before the origin comparison,
    // which would refuse it.
    if (url->scheme() == "about" && url->path() == "blank")
        return true;
    if (url->origin().ascii_serialization() != app_origin)
        return false;
    // The origin is the app's, so this is is_browser_only_path without a second origin.
    if (matches_any(url->path(), BROWSER_ONLY_ROUTES))
        return false;
    // No route has "/" as its prefix, so the root path is accepted here on its own.
    if (url->path() == "/")
        return true;
    return matches_any(url->path(), APP_ROUTES);
}

static bool may_open_externally(const url::Url& url) {
    // A user name, a password, or an empty or missing host refuses the URL even when the scheme is
    // http or https.
    if (url.scheme() == "http" || url.scheme() == "https")
        return url.username().empty() && url.password().empty() && !url.host().value_or("").empty();
    return url.scheme() == "mailto";
}

bool can_open_externally(std::string_view text) {
    auto url = url::Url::parse(text);
    return url && may_open_externally(*url);
}

std::optional<std::string> external_url(std::string_view text) {
    auto url = url::Url::parse(text);
    if (!url || !may_open_externally(*url))
        return std::nullopt;
    // Returns the parser's serialisation rather than `text` itself, as the header requires for the
    // opener.
    return url->href();
}

std::optional<std::string> url_origin(std::string_view text) {
    auto url = url::Url::parse(text);
    if (!url)
        return std::nullopt;
    return url->origin().ascii_serialization();
}

static constexpr size_t MAX_LINK_SEGMENTS = 4;
static constexpr size_t MAX_SEGMENT_LENGTH = 64;

std::optional<std::string> deep_link_url(std::string_view link, std::string_view app_origin) {
    auto url = url::Url::parse(link);
    if (!url || url->scheme() != "tarnwick")
        return std::nullopt;
    std::vector<std::string_view> segments;
    if (auto host = url->host(); host && !host->empty())
        segments.push_back(*host);
    link_path_segments(segments, url->path());

    // No segments, or a first segment of "app", opens the app root and drops any further segments
    // unchecked.
    if (segments.empty() || segments.front() == "app")
        return std::string(app_origin) + "/app";
    static constexpr std::array<std::string_view, 4> LINKABLE = {"gift", "invite", "template", "channels"};
    if (std::ranges::find(LINKABLE, segments.front()) == LINKABLE.end())
        return std::nullopt;
    if (segments.size() > MAX_LINK_SEGMENTS || !valid_link_segments(segments))
        return std::nullopt;
    std::string out(app_origin);
    for (std::string_view segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

static bool is_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_link_segments(std::span<const std::string_view> segments) {
    return std::ranges::all_of(segments, [](std::string_view segment) {
        if (segment.empty() || segment.size() > MAX_SEGMENT_LENGTH)
            return false;
        // "@me" is the only segment accepted that contains a character outside the set.
        return segment == "@me" || std::ranges::all_of(segment, is_segment_char);
    });
}

// Empty pieces from leading, doubled or trailing slashes are skipped, so "/a//b/" appends "a" and
// "b".
void link_path_segments(std::vector<std::string_view>& segments, std::string_view path) {
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (!piece.empty())
            segments.push_back(piece);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
}

} // namespace tarnwick::core
