// What `cmake --install` gives a package: staged into a scratch DESTDIR with the prefix /usr, the
// files are where a distribution expects them, the desktop entry passes desktop-file-validate,
// and a program started from the staged tree loads its web-process extension from there.
#include "core/tests/temp_dir.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"
#include "shell/tests/harness/raw_server.h"

#include <gtest/gtest.h>
#include <set>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

static const std::string APP_ID = TARNWICK_APP_ID;
static const fs::path BINDIR = TARNWICK_INSTALL_BINDIR;
static const fs::path LIBDIR = TARNWICK_INSTALL_LIBDIR;
static const fs::path DATADIR = TARNWICK_INSTALL_DATADIR;

// Runs a shell command; its exit status, with standard output and error in `output`.
static int run(const std::string& command, std::string& output) {
    TempDir scratch;
    auto log = scratch.path() / "output";
    int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
    output = read_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static bool has_command(const std::string& name) {
    return !command_output("command -v " + name).empty();
}

// The regular files under `root`, relative to it.
static std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// Width and height from a PNG's header chunk.
static std::pair<uint32_t, uint32_t> png_size(const fs::path& path) {
    std::string bytes = read_file(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
        return {0, 0};
    auto at = [&](size_t offset) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | uint8_t(bytes[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

// The keys of the entry's [Desktop Entry] group.
static std::map<std::string, std::string> entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool in_group = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("["))
            in_group = line == "[Desktop Entry]";
        else if (auto equals = line.find('='); in_group && equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// Each test stages its own tree.
class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string output;
        int status = run("DESTDIR='" + m_stage.path().string() + "' '" TARNWICK_CMAKE "' --install '" +
                             std::string(TARNWICK_BINARY_DIR) + "' --prefix /usr",
                         output);
        ASSERT_EQ(status, 0) << "cmake --install failed:\n" << output;
    }

    fs::path usr() const { return m_stage.path() / "usr"; }
    fs::path entry_file() const { return usr() / DATADIR / "applications" / (APP_ID + ".desktop"); }

    TempDir m_stage;
};

TEST_F(Install, ShipsTheProgramItsExtensionTheDesktopEntryAndTheIcons) {
    auto icon = [](const char* size) {
        return (DATADIR / "icons/hicolor" / size / "apps" / (APP_ID + ".png")).string();
    };
    std::set<std::string> expected = {
        "usr/" + (BINDIR / "tarnwick").string(),
        "usr/" + (LIBDIR / "tarnwick/web-extension/libtarnwick-web-extension.so").string(),
        "usr/" + (DATADIR / "applications" / (APP_ID + ".desktop")).string(),
        "usr/" + icon("256x256"),
        "usr/" + icon("64x64"),
    };
    EXPECT_EQ(files_under(m_stage.path()), expected) << "nothing more, nothing less (no test program)";
    auto program = fs::status(usr() / BINDIR / "tarnwick").permissions();
    EXPECT_NE(program & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(png_size(usr() / icon("256x256")), std::make_pair(256u, 256u));
    EXPECT_EQ(png_size(usr() / icon("64x64")), std::make_pair(64u, 64u));
}

TEST_F(Install, TheDesktopEntryTakesTarnwickLinksAndPassesTheValidator) {
    auto keys = entry_keys(read_file(entry_file()));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Exec"], "tarnwick %U");
    EXPECT_EQ(keys["Icon"], APP_ID);
    EXPECT_EQ(keys["MimeType"], "x-scheme-handler/tarnwick;");
    EXPECT_EQ(keys["StartupWMClass"], "Tarnwick");

    ASSERT_TRUE(has_command("desktop-file-validate"))
        << "desktop-file-validate is missing: scripts/install-deps --tests installs desktop-file-utils";
    std::string output;
    EXPECT_EQ(run("desktop-file-validate '" + entry_file().string() + "'", output), 0) << output;
    EXPECT_EQ(output, "") << "no error, warning or hint";
}

// Started from the staged tree (the test build, which may be pointed at a loopback server, in the
// shipped program's place), the program finds the extension under the library folder: no warning,
// and a main-frame link to another site goes to the browser before any request reaches that site.
// Its window carries the class the entry names.
TEST_F(Install, TheStagedProgramLoadsItsExtensionAndItsWindowHasTheEntrysClass) {
    fs::path program_path = usr() / BINDIR / "tarnwick-test";
    fs::copy_file(TARNWICK_TEST_PROGRAM, program_path);
    FakeServer server;
    ProgramHome home{server.origin()};
    RawServer silent;
    server.set_file("/app", R"(<!doctype html><title>Installed</title><a id="away" href=")" +
                                silent.origin() +
                                R"(/landing">away</a>
<script>addEventListener("load", () => setTimeout(() => {
  fetch("/report", {method: "POST", body: JSON.stringify({event: "clicking"})})
    .then(() => document.getElementById("away").click());
}, 200));</script>)");
    Program program(home, {}, {}, program_path.string());
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };

    auto window = x11::wait_for_window("Installed");
    ASSERT_TRUE(window) << program.log();
    ASSERT_TRUE(server.wait_for_report("clicking", 20s)) << log();
    EXPECT_TRUE(eventually([&] { return home.opened() == silent.origin() + "/landing\n"; }, 5s))
        << home.opened();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(silent.request_lines().empty()) << "the link's request left the web process";
    EXPECT_NE(log().find("window open, loading"), std::string::npos) << log();
    EXPECT_EQ(log().find("no web extension"), std::string::npos) << log();

    std::string wm_class = command_output("xprop -id " + *window + " WM_CLASS");
    EXPECT_TRUE(wm_class.ends_with(", \"Tarnwick\"")) << wm_class;
}
