#include "core/proxy.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;

namespace {

using Kind = ProxyChoice::Kind;

struct Case {
    const char* name;
    Result<std::vector<std::string>> answers;
    ProxyChoice expected;
};

const Case CASES[] = {
    {"direct", std::vector<std::string>{"direct://"}, {Kind::Direct, ""}},
    {"http", std::vector<std::string>{"http://127.0.0.1:3128"}, {Kind::Proxy, "http://127.0.0.1:3128"}},
    {"https",
     std::vector<std::string>{"https://proxy.example:443"},
     {Kind::Proxy, "https://proxy.example:443"}},
    {"credentials kept as given",
     std::vector<std::string>{"http://me:p%40ss@proxy.example:8080"},
     {Kind::Proxy, "http://me:p%40ss@proxy.example:8080"}},
    {"scheme in capitals",
     std::vector<std::string>{"HTTP://proxy.example:8080"},
     {Kind::Proxy, "http://proxy.example:8080"}},
    // A desktop's SOCKS setting comes as all three versions, best first.
    {"socks5 resolves names at the proxy",
     std::vector<std::string>{"socks5://127.0.0.2:1080", "socks4a://127.0.0.2:1080",
                              "socks4://127.0.0.2:1080"},
     {Kind::Proxy, "socks5h://127.0.0.2:1080"}},
    {"socks4a", std::vector<std::string>{"socks4a://[::1]:1080"}, {Kind::Proxy, "socks4a://[::1]:1080"}},
    {"socks4", std::vector<std::string>{"socks4://10.0.0.1:1080"}, {Kind::Proxy, "socks4://10.0.0.1:1080"}},
    {"unsupported scheme skipped",
     std::vector<std::string>{"ftp://proxy.example:21", "http://p.example:3128"},
     {Kind::Proxy, "http://p.example:3128"}},
    {"unsupported then direct",
     std::vector<std::string>{"socks://proxy.example:1080", "direct://"},
     {Kind::Direct, ""}},
    {"answer without a host skipped", std::vector<std::string>{"http://", "direct://"}, {Kind::Direct, ""}},
    {"no text of a URL", std::vector<std::string>{"proxy.example:3128"}, {Kind::Environment, ""}},
    {"nothing spoken falls back",
     std::vector<std::string>{"ftp://proxy.example:21"},
     {Kind::Environment, ""}},
    {"empty answer falls back", std::vector<std::string>{}, {Kind::Environment, ""}},
    {"an error falls back", std::unexpected(Error{"cannot look up the proxy"}), {Kind::Environment, ""}},
};

TEST(ChooseProxy, TakesTheFirstAnswerTheAgentSpeaks) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ProxyChoice choice = choose_proxy(c.answers);
        EXPECT_EQ(choice.kind, c.expected.kind);
        EXPECT_EQ(choice.url, c.expected.url);
    }
}

} // namespace
