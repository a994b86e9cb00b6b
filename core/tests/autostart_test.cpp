/*
 * Tests the autostart desktop entry: its exact text, how a program path is quoted and escaped in
 * the Exec line, and where the entry file goes. The fixture points HOME and XDG_CONFIG_HOME into a
 * fresh temporary folder and unsets the packaging variables. Each test then picks its own install
 * kind by setting APPIMAGE or FLATPAK_ID. exec_arguments reads an entry back with GLib's key-file
 * and shell parsers, so a test can check that the escaping gives back the original path.
 */
#include "core/autostart.h"
#include "core/build_config.h"
#include "core/tests/scoped_env.h"

#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace tarnwick::core;
namespace fs = std::filesystem;

namespace {

// The exact message set_autostart returns, switching on or off, when autostart isn't supported.
const std::string NOT_SUPPORTED =
    "This install can't start with the system; use the system's own startup settings";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entry's file name is the build's app id plus ".desktop".
std::string entry_name() {
    return std::string(build_config::app_id()) + ".desktop";
}

// A private home and configuration folder; the real ones are never looked at.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern holds the new folder's path afterwards.
        char pattern[] = "/tmp/autostart-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_env.set("HOME", (m_root / "home").string());
        m_env.set("XDG_CONFIG_HOME", (m_root / "config").string());
        // Unset, so the host's own packaging variables can't steer the code into its Flatpak or
        // AppImage branch.
        m_env.set("FLATPAK_ID", std::nullopt);
        m_env.set("APPIMAGE", std::nullopt);
    }
    void TearDown() override {
        std::error_code ignored; // cleanup never fails a test
        fs::remove_all(m_root, ignored);
    }

    fs::path m_root;
    ScopedEnv m_env;
};

// What a desktop reads back from the Exec line: the key file's string unescaping, then the
// argument splitting of the Exec rules, which are those of the shell within double quotes
// ("%%" is the only field code we write and stands for "%").
std::vector<std::string> exec_arguments(const std::string& entry) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error));
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    EXPECT_EQ(error, nullptr) << error->message;
    if (!exec)
        return {};
    std::string expanded;
    // Turns each "%%" into one "%" by keeping the first and skipping the second: "100%%/t" becomes
    // "100%/t".
    for (const char* p = exec; *p; ++p) {
        expanded += *p;
        if (p[0] == '%' && p[1] == '%')
            ++p;
    }
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    // Splits by shell rules, where a backslash inside double quotes escapes $, `, " and \.
    EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) << expanded;
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace

// A plain path gives the whole entry: the quoted program path followed by --hidden, in eight
// newline-ended lines.
TEST(AutostartEntry, HasEightLinesAndNothingElse) {
    const std::string expected = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Tarnwick\n"
                                 "Comment=Tarnwick Desktop\n"
                                 "Exec=\"/opt/tarnwick/tarnwick\" --hidden\n"
                                 "Icon=" +
                                 std::string(build_config::app_id()) +
                                 "\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n";
    EXPECT_EQ(desktop_entry("/opt/tarnwick/tarnwick"), expected);
}

TEST(AutostartEntry, QuotesAndEscapesTheProgramPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/My Apps/tarnwick", "Exec=\"/opt/My Apps/tarnwick\" --hidden\n"},
        {"/opt/a$b", "Exec=\"/opt/a\\\\$b\" --hidden\n"},
        {"/opt/a`b", "Exec=\"/opt/a\\\\`b\" --hidden\n"},
        {"/opt/a\"b", "Exec=\"/opt/a\\\\\"b\" --hidden\n"},
        {"/opt/a\\b", "Exec=\"/opt/a\\\\\\\\b\" --hidden\n"},
        {"/opt/100%/t", "Exec=\"/opt/100%%/t\" --hidden\n"},
        {"/opt/caf\xc3\xa9/t", "Exec=\"/opt/caf\xc3\xa9/t\" --hidden\n"},
        {"/opt/a\nName=x", "Exec=\"/opt/a\\nName=x\" --hidden\n"},
    };
    for (auto [path, line] : cases) {
        std::string entry = desktop_entry(path);
        EXPECT_NE(entry.find(line), std::string::npos) << entry;
        // The embedded newline is written as the key-file escape \n, so the entry still has
        // exactly eight lines.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 8) << path;
        EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{path, "--hidden"})) << path;
    }
}

TEST_F(Autostart, FileFollowsXdgConfigHomeThenHome) {
    // These two are set to show that the entry's location ignores them.
    m_env.set("TARNWICK_CONFIG_DIR", (m_root / "elsewhere").string());
    m_env.set("USERPROFILE", (m_root / "profile").string());
    EXPECT_EQ(autostart_file(), m_root / "config" / "autostart" / entry_name());
    // An empty XDG_CONFIG_HOME counts as unset, and HOME/.config is used.
    m_env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(autostart_file(), m_root / "home" / ".config" / "autostart" / entry_name());
    m_env.set("HOME", std::nullopt);
    // With HOME unset as well, the path is relative to the current folder.
    EXPECT_EQ(autostart_file(), fs::path(".") / ".config" / "autostart" / entry_name());
}

TEST_F(Autostart, SwitchesOnAndOffWithTheAppImagePath) {
    // A path with a space checks that the written entry quotes it.
    m_env.set("APPIMAGE", "/opt/My Apps/Tarnwick.AppImage");
    EXPECT_FALSE(autostart_enabled());
    auto on = set_autostart(AutostartSwitch::On);
    ASSERT_TRUE(on.has_value()) << on.error().message;
    fs::path file = m_root / "config" / "autostart" / entry_name();
    EXPECT_EQ(read_file(file), desktop_entry("/opt/My Apps/Tarnwick.AppImage"));
    EXPECT_TRUE(autostart_enabled());

    ASSERT_TRUE(set_autostart(AutostartSwitch::Off).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(autostart_enabled());
    // Switching off when no entry exists still succeeds.
    EXPECT_TRUE(set_autostart(AutostartSwitch::Off).has_value()) << "off again";
}

TEST_F(Autostart, UsesTheRunningExecutableWithoutAppImage) {
    // An empty APPIMAGE counts as absent, so the entry names the running executable as
    // /proc/self/exe resolves it.
    m_env.set("APPIMAGE", "");
    ASSERT_TRUE(set_autostart(AutostartSwitch::On).has_value());
    EXPECT_EQ(read_file(autostart_file()), desktop_entry(fs::read_symlink("/proc/self/exe").string()));
}

TEST_F(Autostart, FlatpakIsUnsupportedAndTouchesNothing) {
    m_env.set("APPIMAGE", "/opt/t");
    ASSERT_TRUE(set_autostart(AutostartSwitch::On).has_value());
    // FLATPAK_ID set even to an empty string marks a Flatpak install.
    m_env.set("FLATPAK_ID", "");
    EXPECT_FALSE(autostart_supported());
    EXPECT_FALSE(autostart_enabled());
    for (auto state : {AutostartSwitch::On, AutostartSwitch::Off}) {
        auto result = set_autostart(state);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, NOT_SUPPORTED);
    }
    // The entry written before the switch is left on disk, although autostart_enabled now reports
    // false.
    EXPECT_TRUE(fs::exists(m_root / "config" / "autostart" / entry_name()));
}

TEST_F(Autostart, DanglingLinkReadsAsOff) {
    fs::create_directories(m_root / "config" / "autostart");
    // A link whose target does not exist.
    fs::create_symlink(m_root / "missing", m_root / "config" / "autostart" / entry_name());
    EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, ReportsTheSystemErrorWhenTheFolderCannotBeMade) {
    // A regular file where the config folder should be makes creating the autostart folder fail
    // with ENOTDIR; the system's text for it is the whole error message.
    std::ofstream(m_root / "config") << "a file where the folder should be";
    m_env.set("APPIMAGE", "/opt/t");
    auto result = set_autostart(AutostartSwitch::On);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, std::system_category().message(ENOTDIR));
    EXPECT_FALSE(autostart_enabled());
}
