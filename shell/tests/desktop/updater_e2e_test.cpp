// Self-update of the whole program under a real desktop: an AppImage stand-in (APPIMAGE naming a
// copy of a small executable), a tar copy or a deb copy, against the loopback server publishing
// 3.1.0 and its package. What the updater window shows is read from its pixels and from the
// states the program logs as it stores them.
#include "core/update/download.h"
#include "program_tray.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <array>
#include <gtest/gtest.h>
#include <sys/stat.h>

// Last: it brings Xlib, whose macros (None, Status) would break the headers above.
#include "screenshot.h"

using namespace tarnwick::testing;
using namespace std::chrono_literals;
namespace test = tarnwick::test;
using nlohmann::json;

static constexpr const char* UPDATER_TITLE = "Tarnwick Updater";
static constexpr const char* CHECK_ITEM = "Check for updates…";
static constexpr const char* INSTALL_FAILED =
    "The update wasn't installed (the password prompt was cancelled or the package manager failed)";

// The app page: it reports the banner's texts, presses its button when __PRESS__, and asks for
// the installation itself ("update:install") once "/go" answers.
static constexpr const char* BANNER_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head><body><script>
const report = (event, data) => fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event}, data))});
const timer = setInterval(() => {
  const banner = document.getElementById("tarnwick-update");
  if (!banner) return;
  clearInterval(timer);
  const [label, button] = banner.querySelectorAll("span, button");
  report("banner", {label: label.textContent, button: button.textContent});
  if (__PRESS__) setTimeout(() => button.click(), 500);
}, 100);
const go = setInterval(async () => {
  if (!(await fetch("/go")).ok) return;
  clearInterval(go);
  window.ipc.postMessage(JSON.stringify({type: "update:install"}));
}, 300);
</script></body></html>)";

static std::string banner_page(bool press) {
    std::string page = BANNER_PAGE;
    page.replace(page.find("__PRESS__"), 9, press ? "true" : "false");
    return page;
}

// The rows in which the progress bar (x 26 to 354) has colour `left` at `left_x` and colour
// `right` at `right_x`; by default both ends, inside their rounding.
static int bar_rows(const Screenshot& shot, std::array<int, 3> left, std::array<int, 3> right,
                    int left_x = 32, int right_x = 346) {
    int rows = 0;
    for (int y = 0; y < shot.height(); ++y)
        rows += shot.pixel(left_x, y) == left && shot.pixel(right_x, y) == right ? 1 : 0;
    return rows;
}

// The window's picture once `shows` holds (the page may paint late on a busy machine), else the
// last one taken.
template <typename Shows>
static std::unique_ptr<Screenshot> screenshot_until(const std::string& window, Shows shows,
                                                    std::chrono::milliseconds timeout = 5s) {
    std::unique_ptr<Screenshot> shot;
    eventually(
        [&] {
            shot = std::make_unique<Screenshot>(window);
            return *shot && shows(*shot);
        },
        timeout);
    return shot && *shot ? std::move(shot) : nullptr;
}

static constexpr std::array<int, 3> ACCENT{0x58, 0x65, 0xf2};
static constexpr std::array<int, 3> SUCCESS{0x23, 0xa5, 0x5a};
static constexpr std::array<int, 3> CARD{0x2b, 0x2d, 0x31};

// How the server publishes an update.
struct Publish {
    const char* kind = "appimage";
    std::chrono::milliseconds info_delay{};    // before the update information
    std::chrono::milliseconds package_pause{}; // before each eighth of the package
    bool stall_half = false;                   // the package's second half waits for release()
    size_t rate = 0;                           // the package's bytes per second on a slow line
};

class Updater : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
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
            std::fprintf(stderr, "--- program output\n%s\n--- log file\n%s\n", program->log().c_str(),
                         read_file(home.cache_dir() / "tarnwick.log").c_str());
    }

    void publish(const std::string& version, const std::string& bytes, Publish how = {}) {
        auto scratch = home.root() / "digest-input";
        write_file(scratch, bytes);
        std::string digest = *tarnwick::core::update::file_sha512(scratch);
        std::string kind = how.kind;
        std::string file = kind == "appimage" ? "linux/Tarnwick-" + version + ".AppImage"
                           : kind == "deb"    ? "linux/tarnwick-native_" + version + "_amd64.deb"
                                              : "linux/Tarnwick-" + version + ".tar.gz";
        server.set_file("/download/latest-native.yml",
                        "version: " + version + "\nnotes: Faster start-up\nlinux:\n  x64:\n    " + kind +
                            ":\n      file: " + file + "\n      size: " + std::to_string(bytes.size()) +
                            "\n      sha512: \"" + digest + "\"\n",
                        "text/yaml", {}, how.info_delay);
        package_path = "/download/" + file;
        if (how.stall_half)
            server.hold(package_path);
        if (how.rate > 0)
            server.set_throttled_file(package_path, bytes, "application/octet-stream", how.rate);
        else if (how.package_pause.count() > 0)
            server.set_slow_file(package_path, bytes, "application/octet-stream", how.package_pause);
        else
            server.set_file("/download/" + file, bytes, "application/octet-stream");
    }

    std::map<std::string, std::string> appimage_env() const { return {{"APPIMAGE", appimage.string()}}; }
    Program& start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        program = std::make_unique<Program>(home, std::move(args), std::move(env));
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

    // The update states the program stored, in order.
    std::vector<json> states() const {
        std::vector<json> found;
        std::istringstream lines(read_file(home.cache_dir() / "tarnwick.log"));
        constexpr std::string_view MARK = "update state: ";
        for (std::string line; std::getline(lines, line);)
            if (auto at = line.find(MARK); at != std::string::npos)
                found.push_back(json::parse(line.substr(at + MARK.size()), nullptr, false));
        return found;
    }
    std::optional<json> wait_for_state(const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds timeout = 20s) const {
        std::optional<json> found;
        eventually(
            [&] {
                for (const auto& state : states())
                    if (match(state))
                        found = state;
                return found.has_value();
            },
            timeout);
        return found;
    }
    static auto in_state(const char* name) {
        return [name](const json& state) { return state.value("state", "") == name; };
    }

    // Requests for the update information made by the program started last.
    size_t info_requests() const {
        return server.count([&](const RecordedRequest& r) {
            return r.path == "/download/latest-native.yml" && r.at > program->started_at;
        });
    }
    // Error reports about updates (a start after a killed one reports that crash too).
    bool update_reports() const {
        if (!std::filesystem::exists(home.reports_dir()))
            return false;
        for (const auto& entry : std::filesystem::directory_iterator(home.reports_dir()))
            if (entry.path().filename() != "running" &&
                read_file(entry.path()).find("update") != std::string::npos)
                return true;
        return false;
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::filesystem::path appimage;
    std::string package;
    std::string package_path; // on the server
    std::unique_ptr<Program> program;
};

// The countdown case also takes the screenshots: a download stalled half way shows the accent bar
// to about the middle, the ready state the full green bar.
TEST_F(Updater, TheFirstCheckDownloadsCountsDownAndRestartsIntoTheNewCopy) {
    // Past the script's exit, two megabytes to show progress on.
    package += "exit 0\n#" + std::string(2 << 20, 'x') + "\n";
    publish("3.1.0", package, {.package_pause = 200ms, .stall_half = true});
    start({}, appimage_env());
    auto window = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(window) << "no window titled " << UPDATER_TITLE;

    // The stall comes after four of the eight pieces: though no byte follows, the page is told
    // that amount (events are at least 150 ms apart, and the last one waits no longer than that),
    // not the count of an earlier piece. The accent fill ends near x 190.
    ASSERT_TRUE(wait_for_state([](const json& state) {
        auto total = state.value("total", std::uintmax_t(0));
        return state.value("state", "") == "downloading" &&
               state.value("done", std::uintmax_t(0)) == 4 * ((total + 7) / 8);
    }));
    auto half_way = [](const Screenshot& shot) { return bar_rows(shot, ACCENT, CARD, 120, 230) >= 3; };
    auto downloading = screenshot_until(*window, half_way);
    ASSERT_TRUE(downloading);
    downloading->save("updater-downloading.png");
    EXPECT_EQ(downloading->width(), 380);
    EXPECT_EQ(downloading->height(), 470);
    EXPECT_TRUE(half_way(*downloading)) << "the accent bar to the middle";
    EXPECT_EQ(bar_rows(*downloading, ACCENT, ACCENT), 0);
    server.release(package_path);

    auto ready = wait_for_state(in_state("ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(
        *ready,
        json::parse(R"({"countdown":true,"notes":"Faster start-up","state":"ready","version":"3.1.0"})"));
    auto counting = std::chrono::steady_clock::now();
    auto shown = screenshot_until(
        *window, [](const Screenshot& shot) { return bar_rows(shot, SUCCESS, SUCCESS) >= 3; });
    ASSERT_TRUE(shown);
    shown->save("updater-ready.png");
    EXPECT_GE(bar_rows(*shown, SUCCESS, SUCCESS), 3) << "the full green bar";
    EXPECT_EQ(bar_rows(*shown, ACCENT, CARD), 0);
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));

    // Ready counts down eight seconds before it installs, without any input.
    while (std::chrono::steady_clock::now() - counting < 6s) {
        ASSERT_FALSE(installed()) << "installed before the countdown ended";
        std::this_thread::sleep_for(200ms);
    }
    expect_installed_and_restarted();
    EXPECT_GE(std::chrono::steady_clock::now() - counting, 7s);
}

// Left, right, top and bottom, as the window manager frames the window.
static std::array<int, 4> frame_extents(const std::string& window) {
    std::array<int, 4> extents{};
    std::sscanf(command_output("xprop -id " + window + " _NET_FRAME_EXTENTS | sed 's/.* = //'").c_str(),
                "%d, %d, %d, %d", &extents[0], &extents[1], &extents[2], &extents[3]);
    return extents;
}

// Where the window's own area is on the screen (xdotool's position counts a frame twice).
static x11::Geometry client_geometry(const std::string& window) {
    x11::Geometry g;
    auto text = command_output("xwininfo -id " + window);
    std::sscanf(text.substr(text.find("Absolute upper-left X:")).c_str(), "Absolute upper-left X: %d", &g.x);
    std::sscanf(text.substr(text.find("Absolute upper-left Y:")).c_str(), "Absolute upper-left Y: %d", &g.y);
    std::sscanf(text.substr(text.find("Width:")).c_str(), "Width: %d", &g.width);
    std::sscanf(text.substr(text.find("Height:")).c_str(), "Height: %d", &g.height);
    return g;
}

// With the system's title bar the main window has a frame; the updater window is centred on
// the whole of it, and has none itself.
TEST_F(Updater, TheWindowOpensCentredOnTheFramedMainWindow) {
    write_file(home.config_dir() / "settings.json", R"({"native_title_bar": true})");
    publish("3.1.0", package, {.package_pause = 200ms, .stall_half = true});
    start({}, appimage_env());
    auto main = x11::wait_for_window("Tarnwick Test Page");
    auto updater = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(main && updater);
    ASSERT_TRUE(eventually([&] { return frame_extents(*main)[2] > 0; }, 5s)) << "no frame on the main window";
    auto [left, right, top, bottom] = frame_extents(*main);
    auto inner = client_geometry(*main);
    x11::Geometry frame{inner.x - left, inner.y - top, inner.width + left + right,
                        inner.height + top + bottom};
    auto placed = client_geometry(*updater);
    EXPECT_EQ(frame_extents(*updater), (std::array<int, 4>{}));
    EXPECT_EQ(placed.width, 380);
    EXPECT_EQ(placed.height, 470);
    EXPECT_NEAR(placed.x, frame.x + (frame.width - 380) / 2, 1);
    EXPECT_NEAR(placed.y, frame.y + (frame.height - 470) / 2, 1)
        << "frame " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
}

// Where no updater window is open, a banner in the main page offers the update.
struct BannerCase {
    const char* name;
    std::vector<std::string> args;
    const char* kind;
    bool hide_window; // during the download
    const char* label;
    const char* button;
    friend void PrintTo(const BannerCase& c, std::ostream* out) { *out << c.name; }
};

class UpdaterBanner : public Updater, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(UpdaterBanner, OffersTheUpdateAndItsButtonActs) {
    const BannerCase& c = GetParam();
    bool appimage_copy = std::string(c.kind) == "appimage";
    server.set_file("/app", banner_page(true));
    // Late enough for the page to have loaded; stalled half way until the window is hidden.
    publish("3.1.0", package,
            {.kind = c.kind,
             .info_delay = 3s,
             .package_pause = c.hide_window ? 200ms : 0ms,
             .stall_half = c.hide_window});
    start(c.args, appimage_copy ? appimage_env() : std::map<std::string, std::string>{});
    if (c.hide_window) {
        auto window = x11::wait_for_window(UPDATER_TITLE);
        ASSERT_TRUE(window);
        // The header's close button, once the page is there to take the click.
        EXPECT_TRUE(eventually(
            [&] {
                x11::click(*window, 380 - 18, 18);
                return !x11::is_visible(UPDATER_TITLE);
            },
            10s));
        server.release(package_path);
        // The rest of the download reopens nothing.
        EXPECT_TRUE(wait_for_state([](const json& state) {
            return state.value("state", "") == "downloading" &&
                   state.value("done", 0) == state.value("total", 1);
        }));
    }

    auto banner = server.wait_for_report("banner", 30s);
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["label"], c.label);
    EXPECT_EQ((*banner)["button"], c.button);
    EXPECT_FALSE(x11::is_visible(UPDATER_TITLE));
    if (appimage_copy) {
        expect_installed_and_restarted();
        return;
    }
    // The opener gets the download page; nothing was downloaded.
    EXPECT_TRUE(eventually([&] {
        return home.opened() == server.origin() + "/download/linux/Tarnwick-3.1.0.tar.gz\n";
    })) << home.opened();
    EXPECT_EQ(server.count([](const RecordedRequest& r) { return r.path.ends_with(".tar.gz"); }), 0u);
    EXPECT_TRUE(program->running());
}

INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterBanner,
    ::testing::Values(
        BannerCase{
            "HiddenStart", {"--hidden"}, "appimage", false, "Tarnwick 3.1.0 is ready.", "Restart to update"},
        BannerCase{"WindowHiddenDuringTheDownload",
                   {},
                   "appimage",
                   true,
                   "Tarnwick 3.1.0 is ready.",
                   "Restart to update"},
        BannerCase{"TarCopy", {}, "tar", false, "Tarnwick 3.1.0 is out.", "Download"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deb copy under /opt with its dpkg file list, both bound in a mount namespace of its own; a
// stand-in pkexec that records its arguments and fails.
TEST_F(Updater, AFailedInstallKeepsThePackageReadyAndShowsTheError) {
    if (command_output("unshare -rm true && echo yes") != "yes")
        GTEST_SKIP() << "no user and mount namespaces here: a deb copy needs /opt and /var/lib/dpkg/info";
    auto dpkg_info = home.root() / "dpkg-info";
    write_file(dpkg_info / "tarnwick-native.list", "/opt/tarnwick-test\n");
    auto calls = home.root() / "pkexec-calls";
    write_file(home.bin() / "pkexec", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit 1\n");
    std::filesystem::permissions(home.bin() / "pkexec", std::filesystem::perms::owner_all);
    std::filesystem::path program_file = TARNWICK_TEST_PROGRAM;
    server.set_file("/app", banner_page(false));
    publish("3.1.0", package, {.kind = "deb"});

    // The program runs as this user again inside its own mounts.
    std::string script = "mount --bind \"$1\" /opt && mount --bind \"$2\" /var/lib/dpkg/info && exec unshare "
                         "--user --map-user=\"$3\" --map-group=\"$4\" \"/opt/$5\"";
    program = std::make_unique<Program>(
        home,
        std::vector<std::string>{"-rm", "sh", "-c", script, "sh", program_file.parent_path().string(),
                                 dpkg_info.string(), std::to_string(::getuid()), std::to_string(::getgid()),
                                 program_file.filename().string()},
        std::map<std::string, std::string>{}, "/usr/bin/unshare");

    // The window counts down and installs; the package manager fails.
    ASSERT_TRUE(x11::wait_for_window(UPDATER_TITLE, 30s));
    auto failed = wait_for_state(in_state("failed"), 30s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, (json{{"error", INSTALL_FAILED}, {"state", "failed"}}));
    auto package_file = home.cache_dir() / "updates" / "tarnwick-native_3.1.0_amd64.deb";
    EXPECT_EQ(read_file(calls), "dpkg -i " + package_file.string() + "\n");
    EXPECT_EQ(read_file(package_file), package);
    EXPECT_TRUE(x11::is_visible(UPDATER_TITLE)) << "the window shows the error";
    EXPECT_TRUE(program->running());

    // The package is still ready: the main page's request installs it again, and the failure
    // shows in the page.
    server.set_file("/go", "go", "text/plain");
    auto banner = server.wait_for_report("banner", 20s);
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["label"], std::string("The update didn't install: ") + INSTALL_FAILED);
    EXPECT_EQ((*banner)["button"], "OK");
    EXPECT_EQ(read_file(calls),
              "dpkg -i " + package_file.string() + "\ndpkg -i " + package_file.string() + "\n");
    EXPECT_TRUE(program->running());
}

// Manual checks from the tray's update item.
class UpdaterWithTray : public Updater {
  protected:
    void start_with_tray() {
        auto started = test::start_with_tray(home, panel, {}, appimage_env());
        program = std::move(started.program);
        item = started.item;
    }

    test::PrivateBus bus{home.root()};
    test::StatusNotifierWatcher watcher;
    test::Panel panel{bus.address()};
    test::Panel::Item item;
};

// A manual check from the tray's item; a failing server first, then the window's "Try again".
struct ManualCase {
    const char* name;
    bool failing; // the server answers 500 until "Try again"; else it publishes this very version
    friend void PrintTo(const ManualCase& c, std::ostream* out) { *out << c.name; }
};

class ManualCheck : public UpdaterWithTray, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(ManualCheck, ShowsWhatTheAutomaticCheckKeptQuietAndUpToDateClosesItself) {
    const ManualCase& c = GetParam();
    if (c.failing)
        server.set_failure("/download/latest-native.yml", 500);
    else
        publish("3.0.0", package);
    start_with_tray();

    // The automatic check shows nothing.
    ASSERT_TRUE(eventually([&] { return info_requests() == 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(states().empty()) << states().size() << " states";
    EXPECT_FALSE(x11::is_visible(UPDATER_TITLE));

    // From the click: the window maps once its page is there, which may be after the check's answer.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(panel.click(item, CHECK_ITEM), "");
    auto window = x11::wait_for_window(UPDATER_TITLE);
    ASSERT_TRUE(window);
    EXPECT_EQ(states().front(), json::parse(R"({"current":"3.0.0","state":"checking"})"));
    if (c.failing) {
        auto failed = wait_for_state(in_state("failed"));
        ASSERT_TRUE(failed);
        std::string error = "Couldn't check for updates (" + server.origin() +
                            "/download/latest-native.yml answered with status 500)";
        EXPECT_EQ(*failed, (json{{"error", error}, {"state", "failed"}}));
        // Both checks logged it, at info level only: no error report.
        std::string log = read_file(home.cache_dir() / "tarnwick.log");
        std::string line = "INFO  tarnwick_native: update check: " + error + "\n";
        EXPECT_NE(log.find(line), log.rfind(line)) << log;
        EXPECT_FALSE(update_reports());
        std::this_thread::sleep_for(4s);
        EXPECT_TRUE(x11::is_visible(UPDATER_TITLE)) << "the error stays until the user acts";

        // "Try again", the first of the two buttons at the bottom.
        publish("3.0.0", package);
        asked = std::chrono::steady_clock::now();
        x11::click(*window, 100, 431);
    }
    auto shown = wait_for_state(in_state("uptodate"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, json::parse(R"({"current":"3.0.0","state":"uptodate"})"));
    EXPECT_EQ(info_requests(), c.failing ? 3u : 2u);
    // Its own window, not a search by name: a search can come back empty while other windows change.
    ASSERT_TRUE(eventually([&] { return !x11::is_viewable(*window); }, 10s));
    auto lasted = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(lasted, 3500ms);
    EXPECT_LE(lasted, 9s);
}

INSTANTIATE_TEST_SUITE_P(Updater, ManualCheck,
                         ::testing::Values(ManualCase{"NothingNew", false},
                                           ManualCase{"FailingServerThenTryAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The manual thread finds the automatic check still fetching and does nothing: one request, and
// the window stays on "checking" since an automatic check that finds nothing sends no state.
TEST_F(UpdaterWithTray, AManualCheckDuringAnAutomaticOneStartsNothingNew) {
    const std::string info = "/download/latest-native.yml";
    publish("3.0.0", package, {.info_delay = 8s});
    start_with_tray();
    ASSERT_TRUE(server.wait_for_arrival(info, program->started_at));
    ASSERT_EQ(panel.click(item, CHECK_ITEM), "");
    auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(x11::wait_for_window(UPDATER_TITLE));
    ASSERT_EQ(info_requests(), 0u) << "the automatic check ended before the click";
    // Past the time a request of the manual check would have taken.
    std::this_thread::sleep_for(9s - (std::chrono::steady_clock::now() - clicked));
    EXPECT_EQ(server.arrivals(info, program->started_at), 1u);
    EXPECT_EQ(info_requests(), 1u);
    EXPECT_EQ(states(), std::vector<json>{json::parse(R"({"current":"3.0.0","state":"checking"})")});
    EXPECT_TRUE(x11::is_visible(UPDATER_TITLE));
}

// Downloads on a slow line, ended by the user or by a crash, and with things planted in the
// updates folder. The package is 300 KB past the new copy's script.
class SlowDownload : public Updater {
  protected:
    void SetUp() override {
        Updater::SetUp();
        package += "exit 0\n#" + std::string(300'000, 'x') + "\n";
    }
    std::filesystem::path updates() const { return home.cache_dir() / "updates"; }
    std::filesystem::path part() const { return updates() / "Tarnwick-3.1.0.AppImage.part"; }
    std::uintmax_t kept() const {
        std::error_code error;
        auto size = std::filesystem::file_size(part(), error);
        return error ? 0 : size;
    }
    // The warnings about updates in the log file.
    std::string update_warnings() const {
        std::istringstream lines(read_file(home.cache_dir() / "tarnwick.log"));
        std::string found;
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARN") != std::string::npos && line.find("update") != std::string::npos)
                found += line + "\n";
        return found;
    }
    size_t posted_update_reports() const {
        return server.count([](const RecordedRequest& r) {
            return r.path == "/api/v9/app-errors" && r.body.find("update") != std::string::npos;
        });
    }
    static auto downloading_past(std::uintmax_t done) {
        return [done](const json& state) {
            return state.value("state", "") == "downloading" && state.value("done", std::uintmax_t(0)) > done;
        };
    }
};

// Quitting mid-download is no failure: nothing is logged as a warning or reported, on that run or
// the next, and the next start resumes from what arrived.
TEST_F(SlowDownload, QuittingMidDownloadIsNoFailureAndTheNextStartResumes) {
    publish("3.1.0", package, {.rate = 30 * 1024});
    start({}, appimage_env());
    // Far enough that a download started afresh would first report much less.
    ASSERT_TRUE(wait_for_state(downloading_past(60'000)));
    program->kill(SIGTERM);
    EXPECT_EQ(program->wait_exit(10s), 0);
    std::uintmax_t first = kept();
    EXPECT_GT(first, 60'000u);
    EXPECT_EQ(update_warnings(), "");

    // The log goes on across starts: the second run's states are those after the first's.
    size_t earlier = states().size();
    start({}, appimage_env());
    std::optional<json> resumed;
    ASSERT_TRUE(eventually(
        [&] {
            auto all = states();
            for (size_t i = earlier; i < all.size() && !resumed; ++i)
                if (downloading_past(0)(all[i]))
                    resumed = all[i];
            return resumed.has_value();
        },
        20s));
    EXPECT_GE(resumed->value("done", std::uintmax_t(0)), first)
        << "the first bytes heard of were fetched again";
    program->kill(SIGTERM);
    EXPECT_EQ(program->wait_exit(10s), 0);
    EXPECT_EQ(update_warnings(), "");
    EXPECT_FALSE(update_reports());
    EXPECT_EQ(posted_update_reports(), 0u);
    EXPECT_GT(kept(), first);
}

TEST_F(SlowDownload, AKilledDownloadKeepsWhatArrived) {
    publish("3.1.0", package, {.rate = 20 * 1024});
    start({}, appimage_env());
    ASSERT_TRUE(server.wait_for_arrival(package_path, program->started_at));
    std::this_thread::sleep_for(12s);
    program->kill(SIGKILL);
    program->wait_exit(5s);
    size_t sent = server.sent_bytes(package_path);
    EXPECT_GT(sent, 150'000u);
    EXPECT_GE(double(kept()), 0.9 * double(sent)) << kept() << " of " << sent << " bytes kept";
}

// A link or a FIFO at the part's path: the check fails naming it, nothing is written through the
// link, and the program still ends at once on SIGTERM.
TEST_F(SlowDownload, OnlyAPlainFileIsUsedForThePart) {
    struct Case {
        const char* name;
        bool fifo;
    };
    for (const Case c : {Case{"link", false}, Case{"FIFO", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.cache_dir() / "tarnwick.log");
        std::filesystem::remove_all(updates());
        std::filesystem::create_directories(updates());
        auto outside = home.root() / "elsewhere";
        write_file(outside, "24 bytes of someone else");
        if (c.fifo)
            ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0);
        else
            std::filesystem::create_symlink(outside, part());
        start({}, appimage_env());
        auto failed = wait_for_state(in_state("failed"));
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed,
                  (json{{"error", part().string() + " is not a regular file"}, {"state", "failed"}}));
        EXPECT_EQ(read_file(outside), "24 bytes of someone else");
        EXPECT_FALSE(std::filesystem::exists(updates() / "Tarnwick-3.1.0.AppImage"));
        auto asked = std::chrono::steady_clock::now();
        program->kill(SIGTERM);
        EXPECT_EQ(program->wait_exit(2s), 0);
        EXPECT_LE(std::chrono::steady_clock::now() - asked, 2s);
    }
}

// An empty APPIMAGE names no AppImage: the copy is told of the tar package, and asking for the
// install writes nothing, least of all into the working folder.
TEST_F(SlowDownload, AnEmptyAppImageVariableIsNoAppImage) {
    publish("3.1.0", package, {.kind = "tar"});
    std::string digest = *tarnwick::core::update::file_sha512(home.root() / "digest-input");
    std::string info = "version: 3.1.0\nnotes: Faster start-up\nlinux:\n  x64:\n";
    for (std::string kind : {"appimage", "tar"}) {
        std::string file = "linux/Tarnwick-3.1.0." + std::string(kind == "tar" ? "tar.gz" : "AppImage");
        server.set_file("/download/" + file, package, "application/octet-stream");
        info += "    " + kind + ":\n      file: " + file + "\n      size: " + std::to_string(package.size()) +
                "\n      sha512: \"" + digest + "\"\n";
    }
    // Late enough for the page to have loaded.
    server.set_file("/download/latest-native.yml", info, "text/yaml", {}, 3s);
    server.set_file("/app", banner_page(false));
    auto working = home.root() / "working";
    std::filesystem::create_directories(working);
    program = std::make_unique<Program>(
        home,
        std::vector<std::string>{"-c", "cd \"$1\" && exec \"$0\"", TARNWICK_TEST_PROGRAM, working.string()},
        std::map<std::string, std::string>{{"APPIMAGE", ""}}, "/bin/sh");

    auto banner = server.wait_for_report("banner", 30s);
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["label"], "Tarnwick 3.1.0 is out.");
    auto go = std::chrono::steady_clock::now();
    server.set_file("/go", "go", "text/plain");
    ASSERT_TRUE(server.wait_for([&](const RecordedRequest& r) { return r.path == "/go" && r.at > go; }));
    std::this_thread::sleep_for(1s); // the page's install request, which finds nothing to install
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(std::filesystem::is_empty(working));
    EXPECT_EQ(server.count([](const RecordedRequest& r) { return r.path.ends_with(".AppImage"); }), 0u);
    EXPECT_FALSE(std::filesystem::exists(updates()));
}

// On a 15 KiB/s line the window is dark from its first frame, and the page hears of new bytes
// at least every second or two.
TEST_F(SlowDownload, OnASlowLineTheWindowIsDarkFromItsFirstFrameAndProgressFlows) {
    publish("3.1.0", package, {.rate = 15 * 1024});
    start({}, appimage_env());
    auto shares = light_shares_from_first_map(UPDATER_TITLE, "updater-first-map.png");
    ASSERT_GE(shares.size(), 20u) << "the window didn't map";
    for (size_t i = 0; i < shares.size(); ++i)
        EXPECT_LT(shares[i], 0.1) << "frame " << i << " at " << i * 100 << " ms is light";

    ASSERT_TRUE(wait_for_state(downloading_past(0)));
    std::uintmax_t last = 0;
    auto heard = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest{};
    int news = 0;
    for (auto end = heard + 6s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        std::uintmax_t done = 0;
        for (const auto& state : states())
            if (state.value("state", "") == "downloading")
                done = std::max(done, state.value("done", std::uintmax_t(0)));
        auto now = std::chrono::steady_clock::now();
        if (done > last) {
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - heard));
            last = done;
            heard = now;
            ++news;
        }
    }
    EXPECT_GE(news, 4);
    EXPECT_LE(longest, 2s);
}
