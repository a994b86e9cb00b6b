#pragma once

#include "core/error.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The proxy of one request of the program's own: the one the desktop's proxy resolver names, the
// same resolver the web view asks, so that both take the same road out.
namespace tarnwick::core {

struct ProxyChoice {
    enum class Kind {
        Direct,      // no proxy, whatever the environment says
        Proxy,       // through `url`
        Environment, // the resolver had no answer: the HTTP client reads the environment itself
    };
    Kind kind = Kind::Environment;
    std::string url; // Kind::Proxy: the proxy as the HTTP client takes it

    bool operator==(const ProxyChoice&) const = default;
};

// The first of the resolver's answers (best first) that the agent speaks: "direct://", or an http,
// https, socks4, socks4a or socks5 proxy. A SOCKS5 proxy is asked to resolve the host name itself
// (socks5h), as the web view's SOCKS5 client does, so a name only the proxy knows is reached.
// A failed look-up, or answers of which none is spoken, give Kind::Environment.
ProxyChoice choose_proxy(const Result<std::vector<std::string>>& answers);

// The desktop resolver's answers for `url` (GIO's default resolver: the desktop's settings, else
// the environment), best first. Blocks; call it off the main thread. A stop cancels the look-up.
// An error when the resolver fails, or when no resolver module is installed (GIO's stand-in then
// answers "direct://" to everything, which would wrongly override the environment).
Result<std::vector<std::string>> desktop_proxy_answers(const std::string& url, const std::stop_token& stop);

} // namespace tarnwick::core
