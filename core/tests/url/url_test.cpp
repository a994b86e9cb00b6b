#include "core/url/url.h"

#include <gtest/gtest.h>

using tarnwick::core::url::HostType;
using tarnwick::core::url::Url;

namespace {

struct Case {
    const char* input;
    const char* href; // nullptr: the input must fail to parse
};

// Where a parser that splits on ":" and "/" goes wrong.
const Case SERIALISATION[] = {
    // Scheme and host case, default ports.
    {"HTTPS://APP.Tarnwick.CHAT/app", "https://app.tarnwick.chat/app"},
    {"http://example.com:80/", "http://example.com/"},
    {"https://example.com:443", "https://example.com/"},
    {"ws://example.com:80/s", "ws://example.com/s"},
    {"wss://example.com:443/s", "wss://example.com/s"},
    {"ftp://example.com:21/f", "ftp://example.com/f"},
    {"http://example.com:443/", "http://example.com:443/"},
    {"https://example.com:0080/", "https://example.com:80/"},
    {"http://example.com:/x", "http://example.com/x"},
    {"sc://example.com:80/", "sc://example.com:80/"},
    {"http://f:00000000000000000000080/c", "http://f/c"},
    {"http://f:4294967377/c", nullptr},
    {"sc://f:999999/c", nullptr},
    // Dot segments, also percent-encoded, and backslashes in special URLs.
    {"https://app.tarnwick.chat/app/../developers", "https://app.tarnwick.chat/developers"},
    {"http://a/b/%2e%2E/c/%2E/d", "http://a/c/d"},
    {"http://a/b/.%2e", "http://a/"},
    {"http://a/b/..", "http://a/"},
    {"http://a/b/.", "http://a/b/"},
    {"http://a/../../..", "http://a/"},
    {"http://a/b/..?q", "http://a/?q"},
    {"http://a/.../x", "http://a/.../x"},
    {"http://a/%2e%2e%2e", "http://a/%2e%2e%2e"},
    {"http:\\\\a\\b\\..\\c", "http://a/c"},
    {"sc://a/b\\..\\c", "sc://a/b\\..\\c"},
    {"http:a/b", "http://a/b"},
    {"http:///a/b", "http://a/b"},
    // Leading and trailing controls and blanks go; tabs and newlines inside vanish.
    {" \t\x01https://a/b \n\x1f", "https://a/b"},
    {"ht\ttp://ex\nample.com/p\ra\tth", "http://example.com/path"},
    {"https://a/ b", "https://a/%20b"},
    // User info.
    {"https://user:pass@host/", "https://user:pass@host/"},
    {"https://user:pa:ss@host/", "https://user:pa%3Ass@host/"},
    {"https://us@er@host/", "https://us%40er@host/"},
    {"https://:pass@host/", "https://:pass@host/"},
    {"https://user:@host/", "https://user@host/"},
    {"https://@host/", "https://host/"},
    {"https://a b:c d@host/", "https://a%20b:c%20d@host/"},
    {"https://user:pass@host:8443/p", "https://user:pass@host:8443/p"},
    // IPv4 in its number forms.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.01/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://1.2.3/", "http://1.2.0.3/"},
    {"http://1.65536/", "http://1.1.0.0/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://%30x7f.1/", "http://127.0.0.1/"},
    {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "http://127.0.0.1/"},
    {"http://1.2.3.09x/", "http://1.2.3.09x/"},
    {"sc://0x7f.1/", "sc://0x7f.1/"},
    {"http://4294967296/", nullptr},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://1.2.3.08/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://foo.0x/", nullptr},
    {"http://foo.1x/", "http://foo.1x/"},
    {"http://09.com/", "http://09.com/"},
    // IPv6: compression of the first longest zero run, embedded IPv4, lower-case hex.
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
    {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
    {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[ABCD::EF01]:8080/", "http://[abcd::ef01]:8080/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
    {"sc://[1:2:0:0:5:0:0:0]/", "sc://[1:2:0:0:5::]/"},
    {"sc://[::1]/", "sc://[::1]/"},
    {"https://[::1", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"http://[::1.2.3.04]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[1::2::3]/", nullptr},
    {"http://[:1]/", nullptr},
    {"http://[1:]/", nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr},
    {"http://[12345::]/", nullptr},
    {"http://[::1]x/", nullptr},
    // Domains: IDNA, percent-decoding, forbidden code points.
    {"https://B\xc3\x9c"
     "CHER.example/",
     "https://xn--bcher-kva.example/"},
    {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
    {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
    {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},
    {"https://\xe1\xba\x9e.de/", "https://xn--zca.de/"},
    {"https://a\xe3\x80\x82"
     "b/",
     "https://a.b/"},
    {"https://EX%41MPLE.com/", "https://example.com/"},
    {"https://ab--c.b\xc3\xbc"
     "cher/",
     "https://ab--c.xn--bcher-kva/"},
    {"https://-x_y.example./", "https://-x_y.example./"},
    {"https://xn--/", nullptr},
    // Symbols and emoji are valid under UTS #46, and its hyphen and length checks are off; invalid
    // Punycode, joiners outside their context and a Bidi domain with a digit-first label fail.
    {"https://%e2%98%83", "https://xn--n3h/"},
    {"ftp://\xe2\x98\x83/", "ftp://xn--n3h/"},
    {"https://\xe2\x89\xa0/", "https://xn--1ch/"},
    {"https://xn--ls8h/", "https://xn--ls8h/"},
    {"https://a\xe2\x80\xa0--/", "https://xn--a---kp0a/"},
    {"https://a.\xd7\x90/", "https://a.xn--4db/"},
    {"http://a.b.c.xn--pokxncvks", nullptr},
    {"http://10.0.0.XN--pokxncvks", nullptr},
    {"https://xn--a.xn--nxa/", nullptr},
    {"https://a\xe2\x80\x8c"
     "b/",
     nullptr},
    {"https://1.\xd7\x90/", nullptr},
    {"http://\xef\xb7\x90zyx.com", nullptr},
    {"https://%C2%AD/", nullptr},
    {"https://a%/", nullptr},
    {"https://a%00b/", nullptr},
    {"https://a%3Cb/", nullptr},
    {"https://\xff.example/", nullptr},
    {"https://", nullptr},
    {"https://:80/", nullptr},
    {"https://user@/", nullptr},
    {"http://a b/", nullptr},
    {"http://a<b/", nullptr},
    {"http://a^b/", nullptr},
    {"http://a|b/", nullptr},
    {"http://a:b/", nullptr},
    {"http://a:65536/", nullptr},
    {"http://a:8x/", nullptr},
    {"sc://a b/", nullptr},
    {"sc://a%b/", "sc://a%b/"},
    {"sc://A\xc3\xa9/", "sc://A%C3%A9/"},
    {"sc://", "sc://"},
    {"sc://:1/", nullptr},
    // Opaque paths.
    {"mailto:User@Example.com", "mailto:User@Example.com"},
    {"about:blank", "about:blank"},
    {"about:blank#x", "about:blank#x"},
    {"data:text/plain,hello world", "data:text/plain,hello world"},
    {"data:,a\x7f\xc3\xa9", "data:,a%7F%C3%A9"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"sc:a b ?q", "sc:a b%20?q"},
    {"sc:\\../", "sc:\\../"},
    // Paths without a host, and the "/." that keeps them from reading as an authority.
    {"sc:/a/../b", "sc:/b"},
    {"sc:/.//p", "sc:/.//p"},
    {"sc:/..//p", "sc:/.//p"},
    {"sc://h/..//p", "sc://h//p"},
    {"sc://h/..", "sc://h/"},
    {"sc:/..", "sc:/"},
    {"sc://h/a/%2e%2E?x", "sc://h/?x"},
    // file: URLs.
    {"file:///etc/hosts", "file:///etc/hosts"},
    {"file://localhost/etc", "file:///etc"},
    {"file://LOCALHOST/etc", "file:///etc"},
    {"file://Server/share", "file://server/share"},
    {"file:foo", "file:///foo"},
    {"file:c|/x", "file:///c:/x"},
    {"file://C|/x", "file:///C:/x"},
    {"file:///C:/../..", "file:///C:/"},
    {"file:\\\\h\\p", "file://h/p"},
    {"file://host/C:/..", "file://host/C:/"},
    {"file://[1::8]/C|/", "file://[1::8]/C:/"},
    {"file:///a/C:/..", "file:///a/"},
    // Percent-encode sets of path, query and fragment.
    {"https://a/p\"<>`{}^|?q=\"'<> #f\"<>` ",
     "https://a/p%22%3C%3E%60%7B%7D%5E|?q=%22%27%3C%3E%20#f%22%3C%3E%60"},
    {"sc://a/p?q='", "sc://a/p?q='"},
    {"https://a/%zz%/%41", "https://a/%zz%/%41"},
    {"https://a/\xc3\xa9?\xc3\xa9#\xc3\xa9", "https://a/%C3%A9?%C3%A9#%C3%A9"},
    {"https://a/\xff", "https://a/%EF%BF%BD"},
    // Surrogates encoded one by one, as text that was UTF-16 may hold them.
    {"https://a/\xed\xa0\x80?\xed\xbf\xbf", "https://a/%EF%BF%BD?%EF%BF%BD"},
    {"https://a/\xed\xa0\x81\xed\xbf\xbe\xed\xa0", "https://a/%F0%90%9F%BE%EF%BF%BD%EF%BF%BD"},
    {"https://a/\xed\x9f\xbf\xe0\x80\xaf", "https://a/%ED%9F%BF%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    {"https://a/?#", "https://a/?#"},
    {"https://a/#?x", "https://a/#?x"},
    // Where the steps interact: credentials with "@" and ":", hosts made of percent-escapes,
    // dot segments after empty ones, and file URLs without slashes.
    {"http://::@c@d:2", "http://:%3A%40c@d:2/"},
    {"http://www.@pple.com", "http://www.@pple.com/"},
    {"http:@:www.example.com", nullptr},
    {"http://%30%78%63%30%2e%30%32%35%30.01%2e", "http://192.168.0.1/"},
    {"http://192.0x00A80001", "http://192.168.0.1/"},
    {"http://0..0x300/", nullptr},
    {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
    {"http://!\"$&'()*+,-.;=_`{}~/", "http://!\"$&'()*+,-.;=_`{}~/"},
    {"sc://\x1f!\"$&'()*+,-.;=_`{}~/", "sc://%1F!\"$&'()*+,-.;=_`{}~/"},
    {"asdf://%43%7C/", "asdf://%43%7C/"},
    {"http://%43%7C/", nullptr},
    {"http://example.com////../..", "http://example.com//"},
    {"file://localhost//a//../..//foo", "file://///foo"},
    {"file://user@host/", nullptr},
    {"file://example:1/", nullptr},
    {"file:?q=v", "file:///?q=v"},
    {"file:#frag", "file:///#frag"},
    {"sc:opaque \t\t  \t#hi", "sc:opaque  %20#hi"},
    // No scheme: no URL.
    {"", nullptr},
    {"//example.com/", nullptr},
    {"/app", nullptr},
    {"example.com", nullptr},
    {"1http://a/", nullptr},
    {"ht tp://a/", nullptr},
    {":", nullptr},
};

} // namespace

TEST(Url, SerialisesAsTheStandardSays) {
    for (const Case& c : SERIALISATION) {
        auto url = Url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message;
        EXPECT_EQ(url->href(), c.href) << c.input;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << url->href();
        EXPECT_EQ(again->href(), url->href());
    }
}

namespace {

struct Components {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host; // nullptr: no host
    int port;         // -1: none
    const char* path;
    const char* query;    // nullptr: none
    const char* fragment; // nullptr: none
    const char* origin;
};

const Components COMPONENTS[] = {
    {"HTTPS://u:p@Example.COM:8443/a/b?x=1#f", "https", "u", "p", "example.com", 8443, "/a/b", "x=1", "f",
     "https://example.com:8443"},
    {"https://example.com", "https", "", "", "example.com", -1, "/", nullptr, nullptr, "https://example.com"},
    {"http://[::1]:80/?", "http", "", "", "[::1]", -1, "/", "", nullptr, "http://[::1]"},
    {"http://0x7f.1:8080", "http", "", "", "127.0.0.1", 8080, "/", nullptr, nullptr, "http://127.0.0.1:8080"},
    {"about:blank#x", "about", "", "", nullptr, -1, "blank", nullptr, "x", "null"},
    {"data:text/plain,x?y", "data", "", "", nullptr, -1, "text/plain,x", "y", nullptr, "null"},
    {"mailto:a@b", "mailto", "", "", nullptr, -1, "a@b", nullptr, nullptr, "null"},
    {"file:///tmp/x", "file", "", "", "", -1, "/tmp/x", nullptr, nullptr, "null"},
    {"sc://Host:99/p", "sc", "", "", "Host", 99, "/p", nullptr, nullptr, "null"},
    {"sc://", "sc", "", "", "", -1, "", nullptr, nullptr, "null"},
    {"sc:/.//p", "sc", "", "", nullptr, -1, "//p", nullptr, nullptr, "null"},
    {"tarnwick://channels/1/2?x#y", "tarnwick", "", "", "channels", -1, "/1/2", "x", "y", "null"},
    {"blob:https://a.example:443/id", "blob", "", "", nullptr, -1, "https://a.example:443/id", nullptr,
     nullptr, "https://a.example"},
    {"blob:ftp://a.example/id", "blob", "", "", nullptr, -1, "ftp://a.example/id", nullptr, nullptr, "null"},
    {"blob:nothing", "blob", "", "", nullptr, -1, "nothing", nullptr, nullptr, "null"},
    {"wss://a:444", "wss", "", "", "a", 444, "/", nullptr, nullptr, "wss://a:444"},
    {"ftp://a:21", "ftp", "", "", "a", -1, "/", nullptr, nullptr, "ftp://a"},
};

std::string show(std::optional<std::string_view> value) {
    return value ? std::string(*value) : "(none)";
}

} // namespace

TEST(Url, GivesComponentsAndOrigin) {
    for (const Components& c : COMPONENTS) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message;
        SCOPED_TRACE(c.input);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(show(url->host()), c.host ? c.host : "(none)");
        EXPECT_EQ(url->port() ? int(*url->port()) : -1, c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(show(url->query()), c.query ? c.query : "(none)");
        EXPECT_EQ(show(url->fragment()), c.fragment ? c.fragment : "(none)");
        EXPECT_EQ(url->origin().ascii_serialization(), c.origin);
    }
}

TEST(Url, TellsTheKindOfHost) {
    const std::pair<const char*, HostType> cases[] = {
        {"https://a.example/", HostType::Domain}, {"https://1.2.3.4/", HostType::Ipv4},
        {"https://[::1]/", HostType::Ipv6},       {"sc://a/", HostType::Opaque},
        {"file:///x", HostType::Empty},           {"sc:///x", HostType::Empty},
    };
    for (auto [input, type] : cases)
        EXPECT_EQ(Url::parse(input)->host_type(), type) << input;
    EXPECT_TRUE(Url::parse("mailto:x")->has_opaque_path());
    EXPECT_FALSE(Url::parse("sc:/x")->has_opaque_path());
}

TEST(Url, DomainsHaveNoLengthLimit) {
    std::string labels;
    for (int i = 0; i < 60; ++i)
        labels += "label-.";
    for (const std::string& host : {labels + "example",
                                    labels + "b\xc3\xbc"
                                             "cher",
                                    "xn--tda." + labels + "a"}) {
        auto url = Url::parse("https://" + host + "/");
        ASSERT_TRUE(url.has_value()) << host << ": " << url.error().message;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << url->href() << ": " << again.error().message;
        EXPECT_EQ(again->href(), url->href());
    }
}
