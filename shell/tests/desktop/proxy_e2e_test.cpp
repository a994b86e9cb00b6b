// The program's own requests take the road out that the web view takes. The origin is a name that
// no resolver knows, so only a loopback proxy of the test's own can serve it: the proxy named in
// the desktop's settings (GNOME's, in a dconf of the test's own), or only in http_proxy, carries
// the reachability probe, the update check, the games list and an error report, and the app page
// stays. When the desktop says "no proxy", nothing of the program's reaches the proxy, even with
// http_proxy naming it: the web view goes direct then too.
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <strings.h>

using namespace tarnwick::testing;

namespace {

constexpr const char* ORIGIN_HOST = "tarnwick-proxy-e2e.invalid";
constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
constexpr const char* OFFLINE_TITLE = "Tarnwick";
constexpr const char* PROGRAM_AGENT = "TarnwickDesktop/3.0.0";
constexpr const char* PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

std::string origin() {
    return std::string("http://") + ORIGIN_HOST;
}

// A loopback HTTP proxy: it records every request it is asked to carry and hands it on to the
// fake web-app server, whatever host the request names.
class LoopbackProxy {
  public:
    struct Carried {
        std::string method;
        std::string url; // as the client asked for it: absolute
        std::string user_agent;
    };

    explicit LoopbackProxy(int upstream_port) : m_upstream_port(upstream_port) {
        auto carry = [this](const httplib::Request& request, httplib::Response& response) {
            this->carry(request, response);
        };
        m_server.Get(".*", carry);
        m_server.Post(".*", carry);
        m_server.set_keep_alive_max_count(100);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~LoopbackProxy() {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::vector<Carried> carried() const {
        std::lock_guard lock(m_mutex);
        return m_carried;
    }
    // Whether the program itself (by its user agent) asked for `method` `path` under the origin.
    bool carried_for_program(const std::string& method, const std::string& path) const {
        std::lock_guard lock(m_mutex);
        return std::ranges::any_of(m_carried, [&](const Carried& c) {
            return c.method == method && c.url == origin() + path && c.user_agent == PROGRAM_AGENT;
        });
    }
    std::string listing() const {
        std::string text;
        for (const auto& c : carried())
            text += c.method + " " + c.url + " (" + c.user_agent + ")\n";
        return text;
    }

  private:
    static bool is_hop_header(const std::string& name) {
        // The server library's own entries, and what belongs to one connection or one encoding.
        for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding",
                                "Content-Length", "Content-Encoding", "Accept-Encoding", "REMOTE_ADDR",
                                "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
            if (strcasecmp(name.c_str(), hop) == 0)
                return true;
        return false;
    }

    void carry(const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(m_mutex);
            m_carried.push_back({request.method, request.target, request.get_header_value("User-Agent")});
        }
        std::string path = request.target;
        if (path.starts_with("http://")) {
            auto slash = path.find('/', 7);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        httplib::Headers headers;
        for (const auto& [name, value] : request.headers)
            if (!is_hop_header(name))
                headers.emplace(name, value);
        httplib::Client upstream("127.0.0.1", m_upstream_port);
        upstream.set_decompress(false);
        auto answer = request.method == "POST" ? upstream.Post(path, headers, request.body,
                                                               request.get_header_value("Content-Type"))
                                               : upstream.Get(path, headers);
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        for (const auto& [name, value] : answer->headers)
            if (!is_hop_header(name) && strcasecmp(name.c_str(), "Content-Type") != 0)
                response.set_header(name, value);
        response.set_content(answer->body, answer->get_header_value("Content-Type"));
    }

    int m_upstream_port;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Carried> m_carried;
};

// What the test needs installed, each named by its package; a missing one fails the test.
std::vector<std::string> missing_packages() {
    std::vector<std::string> missing;
    if (!std::filesystem::exists("/usr/share/dbus-1/services/ca.desrt.dconf.service"))
        missing.push_back("dconf-service (the session bus cannot start it)");
    if (command_output("command -v gsettings").empty())
        missing.push_back("libglib2.0-bin (gsettings)");
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    if (GSettingsSchema* schema =
            schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr)
        g_settings_schema_unref(schema);
    else
        missing.push_back("gsettings-desktop-schemas (org.gnome.system.proxy)");
    g_proxy_resolver_get_default(); // loads GIO's modules
    auto has_extension = [](const char* point_name, const char* name) {
        GIOExtensionPoint* point = g_io_extension_point_lookup(point_name);
        return point && g_io_extension_point_get_extension_by_name(point, name);
    };
    if (!has_extension("gsettings-backend", "dconf"))
        missing.push_back("dconf-gsettings-backend (GIO's dconf module)");
    for (const char* resolver : {"gnome", "libproxy"})
        if (!has_extension(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, resolver))
            missing.push_back(std::string("glib-networking (the \"") + resolver + "\" proxy resolver)");
    return missing;
}

// A dconf of the test's own. The session bus starts dconf-service on the first write, with the
// environment the bus hands to what it starts: that must name the test's folders before then, or
// the service would write the user's own settings.
class OwnDconf {
  public:
    OwnDconf() {
        char pattern[] = "/tmp/tarnwick-dconf-XXXXXX";
        m_root = ::mkdtemp(pattern);
        std::filesystem::create_directories(config_home());
        std::filesystem::create_directories(m_root / "cache");
        if (bus_call("NameHasOwner", "ca.desrt.dconf").find("true") != std::string::npos) {
            m_error = "dconf-service already runs on this session bus: its settings aren't the test's";
            return;
        }
        // The runtime folder too: the bus was started before the desktop's own one was made, and
        // the service flags changes there for the clients.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string environment = "{'XDG_CONFIG_HOME': '" + config_home().string() +
                                  "', 'XDG_CACHE_HOME': '" + (m_root / "cache").string() +
                                  "', 'XDG_RUNTIME_DIR': '" +
                                  (runtime ? std::string(runtime) : (m_root / "cache").string()) + "'}";
        if (auto answer = bus_call("UpdateActivationEnvironment", environment); answer != "()") {
            m_error = "the session bus (through gdbus, libglib2.0-bin) didn't take the test's environment: " +
                      answer;
            return;
        }
        ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    }
    ~OwnDconf() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    const std::string& error() const { return m_error; }
    std::filesystem::path config_home() const { return m_root / "config"; }

    // Sets the desktop's proxy: `mode` with an HTTP proxy on loopback at `port`. Gives an error
    // text, or the empty text once the settings read back from the test's own database.
    std::string set_proxy(const std::string& mode, int port) {
        gsettings("set org.gnome.system.proxy.http host '127.0.0.1'");
        gsettings("set org.gnome.system.proxy.http port " + std::to_string(port));
        gsettings("set org.gnome.system.proxy mode '" + mode + "'");
        bool applied = eventually([&] {
            return gsettings("get org.gnome.system.proxy mode") == "'" + mode + "'" &&
                   gsettings("get org.gnome.system.proxy.http port") == std::to_string(port);
        });
        if (!applied)
            return "the proxy settings didn't take: mode " + gsettings("get org.gnome.system.proxy mode");
        if (!std::filesystem::exists(config_home() / "dconf" / "user"))
            return "dconf-service didn't write the test's own database";
        return "";
    }

  private:
    static std::string bus_call(const std::string& method, const std::string& argument) {
        return command_output("gdbus call --session --dest org.freedesktop.DBus --object-path "
                              "/org/freedesktop/DBus --method org.freedesktop.DBus." +
                              method + " \"" + argument + "\" 2>&1");
    }
    std::string gsettings(const std::string& arguments) const {
        return command_output("XDG_CONFIG_HOME='" + config_home().string() + "' gsettings " + arguments +
                              " 2>&1");
    }

    std::filesystem::path m_root;
    std::string m_error;
};

// Once per test program: the bus keeps the first dconf-service it starts.
OwnDconf& own_dconf() {
    static OwnDconf dconf;
    return dconf;
}

struct Road {
    const char* name;
    const char* desktop_mode;    // org.gnome.system.proxy mode
    const char* current_desktop; // XDG_CURRENT_DESKTOP
    bool proxy_in_environment;   // http_proxy names the proxy
    bool through_the_proxy;      // what should happen
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

class ProxyE2e : public ::testing::TestWithParam<Road> {
  protected:
    void SetUp() override {
        for (const char* name : PROXY_VARIABLES)
            ::unsetenv(name);
        ASSERT_EQ(own_dconf().error(), "");
        auto missing = missing_packages();
        std::string names;
        for (const auto& name : missing)
            names += "\n  " + name;
        ASSERT_TRUE(missing.empty()) << "not installed (scripts/install-deps --tests):" << names;
    }
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- carried\n%s--- program output\n%s\n--- log file\n%s\n",
                         proxy.listing().c_str(), program->log().c_str(),
                         read_file(home.cache_dir() / "tarnwick.log").c_str());
    }

    std::string log_file() const { return read_file(home.cache_dir() / "tarnwick.log"); }
    bool logged(const std::string& text) const { return log_file().find(text) != std::string::npos; }

    void start(const Road& road) {
        ASSERT_EQ(own_dconf().set_proxy(road.desktop_mode, proxy.port()), "");
        std::map<std::string, std::string> env{
            {"XDG_CONFIG_HOME", own_dconf().config_home().string()},
            {"XDG_CURRENT_DESKTOP", road.current_desktop},
            {"DESKTOP_SESSION", ""},
        };
        if (road.proxy_in_environment)
            env["http_proxy"] = proxy.url();
        program = std::make_unique<Program>(home, std::vector<std::string>{}, env);
    }

    FakeServer server;
    LoopbackProxy proxy{std::stoi(server.origin().substr(server.origin().rfind(':') + 1))};
    ProgramHome home{origin()};
    std::unique_ptr<Program> program;
};

TEST_P(ProxyE2e, TheProgramsRequestsTakeTheDesktopsRoad) {
    const Road& road = GetParam();
    start(road);
    // The requests every start makes: probe, games list (after the discovery document), update
    // information, and the report of the missing tray.
    const std::pair<const char*, const char*> requests[] = {
        {"GET", "/api/ping"},
        {"GET", "/api/v9/applications/detectable"},
        {"GET", "/download/latest-native.yml"},
        {"POST", "/api/v9/app-errors"},
    };
    if (road.through_the_proxy) {
        ASSERT_TRUE(server.wait_for_report("loaded", 30s)) << "the page didn't come through the proxy";
        for (const auto& [method, path] : requests)
            EXPECT_TRUE(eventually([&] { return proxy.carried_for_program(method, path); }, 30s))
                << method << " " << path;
        // The probe answered long ago: the app page stays, and no offline page replaced it.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(x11::is_visible(PAGE_TITLE));
        EXPECT_FALSE(x11::is_visible(OFFLINE_TITLE));
        return;
    }
    // Direct, as the desktop says: the name resolves nowhere, the offline page shows, and once the
    // games list, the update check and a report pass have had their turn, the proxy has seen
    // nothing at all.
    EXPECT_TRUE(x11::wait_for_window(OFFLINE_TITLE, 30s));
    EXPECT_TRUE(eventually([&] { return logged("using the saved games list: "); }, 30s));
    EXPECT_TRUE(eventually([&] { return logged("update check: "); }, 30s));
    EXPECT_TRUE(logged("Could not resolve host")) << "the requests were meant to go direct";
    std::this_thread::sleep_for(4s); // the report sender waits 2 s before its pass
    EXPECT_EQ(proxy.listing(), "");
}

INSTANTIATE_TEST_SUITE_P(Roads, ProxyE2e,
                         ::testing::Values(Road{"DesktopSettings", "manual", "GNOME", false, true},
                                           Road{"EnvironmentOnly", "none", "openbox", true, true},
                                           Road{"DesktopSaysNone", "none", "GNOME", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
