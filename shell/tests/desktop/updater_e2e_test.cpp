// Self-update of the whole program under a real desktop: an AppImage stand-in (APPIMAGE naming a
// copy of a small executable) against the loopback server publishing 3.1.0 and its package.
#include "core/update/download.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

static constexpr const char* UPDATER_TITLE = "Tarnwick Updater";

// The app page for the banner case: it waits for the banner, reports its texts and presses its
// button.
static constexpr const char* BANNER_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head><body><script>
const report = (event, data) => fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event}, data))});
const timer = setInterval(() => {
  const banner = document.getElementById("tarnwick-update");
  if (!banner) return;
  clearInterval(timer);
  const [label, button] = banner.querySelectorAll("span, button");
  report("banner", {label: label.textContent, button: button.textContent});
  setTimeout(() => button.click(), 500);
}, 100);
</script></body></html>)";

class Updater : public ::testing::Test {
  protected:
    void SetUp() override {
        appimage = home.root() / "apps" / "Tarnwick.AppImage";
        write_file(appimage, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(appimage, std::filesystem::perms::owner_all);
        // The new copy records how it was started.
        package = "#!/bin/sh\nprintf '%s' \"$TARNWICK_RESTARTED\" > '" + restarted_file().string() + "'\n";
        publish("3.1.0", package);
    }
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    void publish(const std::string& version, const std::string& bytes, std::chrono::milliseconds delay = {}) {
        auto scratch = home.root() / "digest-input";
        write_file(scratch, bytes);
        std::string digest = *tarnwick::core::update::file_sha512(scratch);
        std::string file = "linux/Tarnwick-" + version + ".AppImage";
        server.set_file("/download/latest-native.yml",
                        "version: " + version +
                            "\nnotes: Faster start-up\nlinux:\n  x64:\n    appimage:\n      file: " + file +
                            "\n      size: " + std::to_string(bytes.size()) + "\n      sha512: \"" + digest +
                            "\"\n",
                        "text/yaml");
        server.set_file("/download/" + file, bytes, "application/octet-stream", {}, delay);
    }

    Program& start(std::vector<std::string> args = {}) {
        program = std::make_unique<Program>(
            home, std::move(args), std::map<std::string, std::string>{{"APPIMAGE", appimage.string()}});
        return *program;
    }

    std::filesystem::path restarted_file() const { return home.root() / "restarted"; }
    bool installed() const { return read_file(appimage) == package; }

    // The install's effects: the new bytes at 0755, the new copy started as a restart, the old
    // one ended with 0 and its settings saved.
    void expect_installed_and_restarted() {
        EXPECT_EQ(program->wait_exit(30s), 0);
        EXPECT_TRUE(installed());
        EXPECT_EQ(std::filesystem::status(appimage).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0755));
        EXPECT_TRUE(eventually([&] { return read_file(restarted_file()) == "1"; }, 10s))
            << "the new copy runs with TARNWICK_RESTARTED=1";
        EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "settings.json"));
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::filesystem::path appimage;
    std::string package;
    std::unique_ptr<Program> program;
};

TEST_F(Updater, TheFirstCheckDownloadsCountsDownAndRestartsIntoTheNewCopy) {
    start();
    auto window = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(window) << "no window titled " << UPDATER_TITLE;
    auto appeared = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_for_path("GET", "/download/linux/Tarnwick-3.1.0.AppImage"));
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));

    // Ready counts down eight seconds before it installs, without any input.
    while (std::chrono::steady_clock::now() - appeared < 6s) {
        ASSERT_FALSE(installed()) << "installed before the countdown ended";
        std::this_thread::sleep_for(200ms);
    }
    expect_installed_and_restarted();
    EXPECT_GE(std::chrono::steady_clock::now() - appeared, 7s);
}

TEST_F(Updater, AHiddenStartOpensNoWindowAndTheBannerInstalls) {
    server.set_file("/app", BANNER_PAGE);
    publish("3.1.0", package, 3s); // the banner comes once the page has loaded
    start({"--hidden"});
    auto banner = server.wait_for_report("banner", 30s);
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["label"], "Tarnwick 3.1.0 is ready.");
    EXPECT_EQ((*banner)["button"], "Restart to update");
    EXPECT_FALSE(x11::is_visible(UPDATER_TITLE));
    expect_installed_and_restarted();
}
