// The tray as a panel sees it: a real status-notifier watcher on a private session bus, the item
// it lists, and the item's menu read and clicked over the dbusmenu interface from a connection
// of the panel's own. Each tray lives in a fixture process of its own (tray_fixture.cpp), one
// indicator per process as in the program.
#include "core/autostart.h"
#include "core/build_config.h"
#include "core/tests/scoped_env.h"
#include "core/tests/temp_dir.h"
#include "panel.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_icon_image.h"
#include "shell/tray/tray_toggles.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace tarnwick::shell {
namespace {

using namespace std::chrono_literals;

using test::iterate_until;
using Line = test::Panel::Line;

// One bus and one watcher for the whole run.
struct Desktop : testing::Environment {
    // Order matters: the panel's connection is made from the bus's address, so the bus must exist
    // first.
    void SetUp() override {
        bus = std::make_unique<test::PrivateBus>(dir.path());
        watcher = std::make_unique<test::StatusNotifierWatcher>();
        panel = std::make_unique<test::Panel>(bus->address());
    }
    // Teardown runs in reverse order of creation; the bus itself goes away only when the
    // environment object is destroyed.
    void TearDown() override {
        panel.reset();
        watcher.reset();
    }

    TempDir dir;
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::StatusNotifierWatcher> watcher;
    std::unique_ptr<test::Panel> panel;
};

// gtest takes ownership of the environment. The pointer is kept so that tests can reach the shared
// bus and panel.
Desktop* desktop = static_cast<Desktop*>(testing::AddGlobalTestEnvironment(new Desktop));

// The fixture process with its tray: commands on its standard input, its answers ("ready",
// "action <n>") on its standard output.
class TrayProcess {
  public:
    // Two pipes connect the test to the fixture: the test writes commands to input[1], which
    // become the fixture's stdin, and reads the fixture's stdout from output[0].
    explicit TrayProcess(std::vector<std::string> args) {
        int input[2], output[2];
        // O_CLOEXEC keeps these pipe ends out of the spawned process. The dup2 actions still hand
        // over stdin and stdout, because the duplicated descriptors do not carry the close-on-exec
        // flag.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Each argv pointer points into `args`, which stays alive until posix_spawn has copied
        // them. argv[0] is the fixture's path, which is also what gets executed.
        args.insert(args.begin(), TARNWICK_TRAY_FIXTURE);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // The environment passes through unchanged, so the variables set in TrayOnThePanel::SetUp
        // reach the fixture.
        int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // The parent closes the child's pipe ends. Otherwise a read on m_output would never see
        // end-of-file after the fixture exits, and closing m_input would not end the fixture's
        // input.
        m_input = input[1];
        m_output = output[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start the tray fixture");
    }
    // Closing input makes the fixture's read return a status other than normal, which quits its
    // main loop. The fixture gets five seconds to exit before it is killed and reaped, so no
    // zombie outlives the test.
    ~TrayProcess() {
        ::close(m_input); // the fixture ends when its input does
        int status = 0;
        if (test::wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5s))
            m_pid = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // A short write counts as a failure, since the fixture reads whole lines only.
    void send(const std::string& command) {
        std::string line = command + "\n";
        EXPECT_EQ(::write(m_input, line.data(), line.size()), ssize_t(line.size()));
    }
    // The next line the fixture writes, or none within `limit`.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            // The time left is recomputed on each pass, so a line arriving in pieces still cannot
            // stretch the wait beyond `limit`.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd waiting{m_output, POLLIN, 0};
            // A timeout or a poll error gives no line, and so does end-of-file (a read of 0)
            // below.
            if (left.count() <= 0 || ::poll(&waiting, 1, int(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            ssize_t got = ::read(m_output, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, size_t(got));
        }
    }

  private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
};

class TrayOnThePanel : public testing::Test {
  protected:
    // Settings and autostart files land in the temporary home, not the user's. FLATPAK_ID is unset
    // so the process is not treated as a Flatpak build.
    void SetUp() override {
        env.set("FLATPAK_ID", std::nullopt);
        env.set("XDG_CONFIG_HOME", home.path().string());
        env.set("TARNWICK_CONFIG_DIR", (home.path() / "tarnwick").string());
    }

    // Starts a fixture with `args` and waits until the watcher lists its item: at the first start.
    void show(const std::vector<std::string>& args) {
        tray = std::make_unique<TrayProcess>(args);
        if (tray->next_line() != std::optional<std::string>("ready"))
            throw std::runtime_error("the tray fixture didn't start");
        auto found = panel().wait_for_item_of(tray->pid(), 3s);
        if (!found)
            throw std::runtime_error("the watcher lists no item of the tray's process");
        item = *found;
    }

    test::Panel& panel() { return *desktop->panel; }
    std::vector<Line> layout() { return panel().layout(item); }
    Line line(const std::string& label) { return panel().line(item, label); }
    void click(const std::string& label) { ASSERT_EQ(panel().click(item, label), ""); }
    // The action the fixture reports next; none within `limit`.
    std::optional<std::string> next_action(std::chrono::milliseconds limit = 10s) {
        auto line = tray->next_line(limit);
        if (!line || !line->starts_with("action "))
            return line;
        return line->substr(7);
    }
    // This matches the fixture, which prints the action's enum value as an int.
    static std::string number(TrayAction action) { return std::to_string(int(action)); }

    TempDir home;
    ScopedEnv env;
    std::unique_ptr<TrayProcess> tray;
    test::Panel::Item item;
};

struct Expected {
    const char* type;
    const char* label;
    bool enabled;
    std::int32_t toggle_state; // -1: not a check item
};

// The size is asserted before the loop, so indexing `expected` cannot go out of range. toggle_type
// must be "checkmark" exactly when toggle_state is 0 or 1.
void expect_layout(const std::vector<Line>& lines, const std::vector<Expected>& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(lines[i].type, expected[i].type);
        EXPECT_EQ(lines[i].label, expected[i].label);
        EXPECT_EQ(lines[i].enabled, expected[i].enabled);
        EXPECT_TRUE(lines[i].visible);
        EXPECT_FALSE(lines[i].shortcut);
        EXPECT_EQ(lines[i].toggle_state, expected[i].toggle_state);
        EXPECT_EQ(lines[i].toggle_type, expected[i].toggle_state < 0 ? "" : "checkmark");
    }
}

TEST_F(TrayOnThePanel, RegistersWithTheIconTitleAndStatus) {
    show({"--keep", "1", "--autostart", "off"});
    EXPECT_EQ(panel().text(item, "Title"), "Tarnwick");
    EXPECT_EQ(panel().text(item, "Status"), "Active");
    EXPECT_EQ(panel().text(item, "Category"), "ApplicationStatus");
    auto folder = panel().text(item, "IconThemePath");
    auto name = panel().text(item, "IconName");
    // Both values must be non-empty before they are joined into a file path below.
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(name.empty());

    // The panel finds the icon by name in the folder: the tray icon's pixels.
    auto file = std::filesystem::path(folder) / (name + ".png");
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_TRUE(shown) << file;
    auto expected = tray_icon_image();
    ASSERT_TRUE(expected);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 64);
    // A stride of 256 is 64 pixels times 4 bytes. Once the stride is checked, 64 rows times 256
    // bytes (16384 bytes) covers the whole image.
    ASSERT_EQ(gdk_pixbuf_get_rowstride(shown), expected->stride);
    EXPECT_EQ(
        std::vector<std::uint8_t>(gdk_pixbuf_get_pixels(shown), gdk_pixbuf_get_pixels(shown) + 64 * 256),
        expected->rgba);
    g_object_unref(shown);

    // Dropping the tray takes the item off the bus and its icon file away.
    tray->send("drop");
    EXPECT_EQ(tray->next_line(), "dropped");
    // The item is gone once the panel's calls to it no longer get an answer.
    EXPECT_TRUE(iterate_until([&] { return !panel().answers(item); }));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TrayOnThePanel, MenuMatchesTheTableInOrder) {
    // "--keep 1" checks the keep item (state 1) and "--autostart off" leaves the autostart item
    // unchecked (state 0).
    show({"--keep", "1", "--autostart", "off"});
    expect_layout(layout(), {{"standard", "Tarnwick 3.0.0", false, -1},
                             {"standard", "Open Tarnwick", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Start Tarnwick when you sign in", true, 0},
                             {"standard", "Minimize and close to the tray", true, 1},
                             {"separator", "", true, -1},
                             {"standard", "Check for updates\xE2\x80\xA6", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Quit Tarnwick", true, -1}});
}

TEST_F(TrayOnThePanel, FlatpakMenuHasNoAutostartItem) {
    show({"--keep", "0", "--autostart", "absent"});
    expect_layout(layout(), {{"standard", "Tarnwick 3.0.0", false, -1},
                             {"standard", "Open Tarnwick", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Minimize and close to the tray", true, 0},
                             {"separator", "", true, -1},
                             {"standard", "Check for updates\xE2\x80\xA6", true, -1},
                             {"separator", "", true, -1},
                             {"standard", "Quit Tarnwick", true, -1}});
    // iterate_until with a predicate that is never true just runs the loop for 200 ms. This gives
    // any change time to reach the panel before the count is read.
    tray->send("autostart 1"); // no item: nothing happens
    iterate_until([] { return false; }, 200ms);
    EXPECT_EQ(layout().size(), 8u);
}

TEST_F(TrayOnThePanel, ClicksDeliverTheirActionsAndTheTitleNothing) {
    // The title line is disabled, so clicking it must produce no action line within 300 ms. Every
    // other click yields the matching enum number.
    show({"--keep", "0", "--autostart", "on"});
    struct Case {
        const char* label;
        std::optional<TrayAction> action;
    } cases[] = {
        {"Tarnwick 3.0.0", std::nullopt},
        {"Open Tarnwick", TrayAction::Open},
        {"Start Tarnwick when you sign in", TrayAction::ToggleAutostart},
        {"Minimize and close to the tray", TrayAction::ToggleMinimizeToTray},
        {"Check for updates\xE2\x80\xA6", TrayAction::CheckForUpdates},
        {"Quit Tarnwick", TrayAction::Quit},
    };
    for (const auto& c : cases) {
        click(c.label);
        if (c.action)
            EXPECT_EQ(next_action(), number(*c.action)) << c.label;
        else
            EXPECT_EQ(next_action(300ms), std::nullopt) << c.label;
    }
}

TEST_F(TrayOnThePanel, UpdateItemAndMarksChangeWithoutSendingActions) {
    show({"--keep", "0", "--autostart", "off"});
    tray->send("update 0 Restart to update");
    tray->send("keep 1");
    tray->send("autostart 1");
    ASSERT_TRUE(iterate_until([&] {
        auto lines = layout();
        return lines.size() == 9 && lines[6].label == "Restart to update" && lines[3].toggle_state == 1;
    }));
    EXPECT_FALSE(line("Restart to update").enabled);
    EXPECT_EQ(line("Minimize and close to the tray").toggle_state, 1);
    tray->send("keep 0");
    tray->send("update 1 Check for updates\xE2\x80\xA6");
    // "update 1" both relabels the item and enables it again.
    EXPECT_TRUE(iterate_until([&] { return line("Minimize and close to the tray").toggle_state == 0; }));
    EXPECT_TRUE(iterate_until([&] { return layout()[6].enabled; }));
    // Changes made by commands only set marks and labels; they must not echo back as clicks.
    EXPECT_EQ(next_action(300ms), std::nullopt);
}

// The switches acting as in the program (handle_tray_toggle), on the fixture's tray.
class TrayToggles : public TrayOnThePanel {
  protected:
    // The file is the one under TARNWICK_CONFIG_DIR as set in SetUp. Its absence gives nullopt,
    // which fails comparisons with true or false.
    std::optional<bool> saved_keep() const {
        std::ifstream in(home.path() / "tarnwick" / "settings.json");
        if (!in)
            return std::nullopt;
        return nlohmann::json::parse(in).at("minimize_to_tray").get<bool>();
    }
};

TEST_F(TrayToggles, KeepClickedTwiceEndsWhereItStartedAndSavesTwice) {
    // With --toggles, the fixture's callback runs handle_tray_toggle before printing the action.
    // So by the time "action" is read, the setting has been saved.
    show({"--toggles", "--keep", "1", "--autostart", "off"});
    const std::string keep = "Minimize and close to the tray";
    const std::string toggle = number(TrayAction::ToggleMinimizeToTray);
    click(keep);
    ASSERT_EQ(next_action(), toggle);
    EXPECT_EQ(saved_keep(), false);
    EXPECT_TRUE(iterate_until([&] { return line(keep).toggle_state == 0; }));
    click(keep);
    ASSERT_EQ(next_action(), toggle);
    EXPECT_EQ(saved_keep(), true);
    EXPECT_TRUE(iterate_until([&] { return line(keep).toggle_state == 1; }));
}

TEST_F(TrayToggles, AutostartMarkFollowsTheEntryAlsoWhenTheChangeFails) {
    // The autostart entry must appear on the first click and vanish on the second, and the mark
    // must follow each time.
    show({"--toggles", "--keep", "1", "--autostart", "off"});
    const std::string autostart = "Start Tarnwick when you sign in";
    const std::string toggle = number(TrayAction::ToggleAutostart);
    click(autostart);
    ASSERT_EQ(next_action(), toggle);
    EXPECT_TRUE(std::filesystem::exists(core::autostart_file()));
    EXPECT_TRUE(iterate_until([&] { return line(autostart).toggle_state == 1; }));
    click(autostart);
    ASSERT_EQ(next_action(), toggle);
    EXPECT_FALSE(std::filesystem::exists(core::autostart_file()));
    EXPECT_TRUE(iterate_until([&] { return line(autostart).toggle_state == 0; }));

    // An autostart folder that cannot be made (a file in its place): the click flips the mark,
    // the handler puts it back.
    std::filesystem::remove_all(home.path() / "autostart");
    std::ofstream(home.path() / "autostart") << "not a folder";
    click(autostart);
    ASSERT_EQ(next_action(), toggle);
    EXPECT_FALSE(std::filesystem::is_directory(home.path() / "autostart"));
    // The handler restores the mark only after the flip, so the test waits before reading the
    // final state of 0.
    iterate_until([] { return false; }, 200ms);
    EXPECT_EQ(line(autostart).toggle_state, 0);
}

TEST(TrayWithoutLibrary, GivesTheLoadersText) {
    // There is no action callback here: loading fails before any menu exists. The message must
    // carry the library's name and the dynamic loader's own text.
    auto tray =
        Tray::create({"3.0.0", true, AutostartItem::Unchecked, {"libtarnwick-no-such-indicator.so.1"}}, {});
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().message.find("libtarnwick-no-such-indicator.so.1"), std::string::npos)
        << tray.error().message;
    EXPECT_NE(tray.error().message.find("cannot open shared object file"), std::string::npos);

    // The test build's hook points the program's tray at the same missing name.
    ScopedEnv env;
    env.set("TARNWICK_TEST_TRAY_LIBRARY", "libtarnwick-no-such-indicator.so.1");
    // Both paths must fail with the very same message.
    auto built = build_tray("3.0.0", true, AutostartItem::Unchecked, {}, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, tray.error().message);
}

TEST(TrayWithoutLibrary, TriesTheNextLibraryAndNamesEveryFailure) {
    auto tray = Tray::create(
        {"3.0.0", true, AutostartItem::Absent, {"libtarnwick-none-1.so", "libtarnwick-none-2.so"}}, {});
    ASSERT_FALSE(tray);
    auto first = tray.error().message.find("libtarnwick-none-1.so");
    auto second = tray.error().message.find("libtarnwick-none-2.so");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // The names appear in the order the libraries were tried.
    EXPECT_LT(first, second);
}

// A library without the functions counts as a failure too, and the next one is taken.
TEST_F(TrayOnThePanel, LibraryWithoutTheFunctionsIsPassedOver) {
    // libz loads but lacks the indicator functions, so loading moves on to libappindicator3. The
    // registered title proves that the second library was used.
    show({"--library", "libz.so.1", "--library", "libappindicator3.so.1"});
    EXPECT_EQ(panel().text(item, "Title"), "Tarnwick");
}

} // namespace
} // namespace tarnwick::shell
