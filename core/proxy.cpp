#include "core/proxy.h"

#include <array>
#include <gio/gio.h>
#include <memory>
#include <optional>

namespace tarnwick::core {

namespace {

struct SchemeMapping {
    std::string_view resolver; // as the resolver writes it
    std::string_view client;   // as the HTTP client takes it
};

// socks5h: the proxy resolves the host name, as GIO's own SOCKS5 client lets it. socks4a does
// the same for SOCKS4a; plain socks4 carries only an address, so the name is resolved here.
constexpr std::array<SchemeMapping, 5> SPOKEN_SCHEMES{{
    {"http", "http"},
    {"https", "https"},
    {"socks4", "socks4"},
    {"socks4a", "socks4a"},
    {"socks5", "socks5h"},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The answer as the client takes it, or nothing when the agent doesn't speak its scheme.
std::optional<ProxyChoice> spoken(std::string_view answer) {
    constexpr std::string_view SEPARATOR = "://";
    auto separator = answer.find(SEPARATOR);
    if (separator == std::string_view::npos)
        return std::nullopt;
    std::string_view scheme = answer.substr(0, separator);
    std::string_view rest = answer.substr(separator + SEPARATOR.size());
    if (equals_ignoring_case(scheme, "direct"))
        return ProxyChoice{ProxyChoice::Kind::Direct, {}};
    if (rest.empty())
        return std::nullopt;
    for (const auto& mapping : SPOKEN_SCHEMES) {
        if (equals_ignoring_case(scheme, mapping.resolver))
            return ProxyChoice{ProxyChoice::Kind::Proxy,
                               std::string(mapping.client) + std::string(SEPARATOR) + std::string(rest)};
    }
    return std::nullopt;
}

// GIO's stand-in resolver, the default when no module offers a real one.
bool is_stand_in(GProxyResolver* resolver) {
    GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    if (!point)
        return true;
    GIOExtension* dummy = g_io_extension_point_get_extension_by_name(point, "dummy");
    return dummy && G_OBJECT_TYPE(resolver) == g_io_extension_get_type(dummy);
}

struct StrvDeleter {
    void operator()(gchar** list) const { g_strfreev(list); }
};
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

} // namespace

ProxyChoice choose_proxy(const Result<std::vector<std::string>>& answers) {
    if (!answers)
        return {};
    for (const auto& answer : *answers) {
        if (auto choice = spoken(answer))
            return *choice;
    }
    return {};
}

Result<std::vector<std::string>> desktop_proxy_answers(const std::string& url, const std::stop_token& stop) {
    // Not ours: the default resolver is GIO's for the whole process.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver || is_stand_in(resolver))
        return make_error("no proxy resolver is installed");
    std::unique_ptr<GCancellable, ObjectDeleter> cancellable(g_cancellable_new());
    std::stop_callback cancel_on_stop(stop, [&] { g_cancellable_cancel(cancellable.get()); });
    GError* raw_error = nullptr;
    std::unique_ptr<gchar*, StrvDeleter> list(
        g_proxy_resolver_lookup(resolver, url.c_str(), cancellable.get(), &raw_error));
    if (!list) {
        std::string reason = raw_error ? raw_error->message : "no answer";
        g_clear_error(&raw_error);
        return make_error("cannot look up the proxy of {}: {}", url, reason);
    }
    std::vector<std::string> answers;
    for (gchar** entry = list.get(); *entry; ++entry)
        answers.emplace_back(*entry);
    return answers;
}

} // namespace tarnwick::core
