// The program's own files on an unlucky disk: a settings file it can't use is named once in the
// log and kept aside at the first save, and a cache folder that is a regular file is told once on
// standard error while the program runs on.
#include "core/settings.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";

class Files : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure() && program)
            std::fprintf(stderr, "--- program output\n%s\n", program->log().c_str());
    }

    // Starts the program, waits for its window, closes it and waits for the end: a quit that
    // saves the settings.
    void run_and_close(std::map<std::string, std::string> env = {}) {
        program = std::make_unique<Program>(home, std::vector<std::string>{}, std::move(env));
        auto window = x11::wait_for_window(PAGE_TITLE);
        ASSERT_TRUE(window) << "no window titled " << PAGE_TITLE;
        ASSERT_TRUE(server.wait_for_report("loaded"));
        x11::close_window(*window);
        EXPECT_EQ(program->wait_exit(20s), 0);
    }

    FakeServer server;
    ProgramHome home{server.origin()};
    std::unique_ptr<Program> program;
};

TEST_F(Files, ASettingsFileCutShortIsNamedOnceAndKeptAsBad) {
    const std::string cut = R"({"zoom": 1.25, "last_channel": "kep)";
    write_file(home.config_dir() / "settings.json", cut);
    run_and_close();

    auto log = read_file(home.cache_dir() / "tarnwick.log");
    EXPECT_EQ(occurrences(log, "settings.json was not used ("), 1u) << log;
    EXPECT_NE(log.find("missing closing quote"), std::string::npos);
    EXPECT_EQ(read_file(home.config_dir() / "settings.json.bad"), cut);
    auto saved = tarnwick::core::parse_settings(read_file(home.config_dir() / "settings.json"));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->window.has_value()) << "the close saved the window";
}

TEST_F(Files, ACacheFolderThatIsAFileIsToldOnceOnStandardError) {
    const auto cache = home.root() / "cache-is-a-file";
    write_file(cache, "not a folder");
    run_and_close({{"TARNWICK_CACHE_DIR", cache.string()}});

    auto output = program->log();
    EXPECT_EQ(occurrences(output, "tarnwick: couldn't open the log file " +
                                      (cache / "tarnwick.log").string() + ": Not a directory\n"),
              1u);
    EXPECT_EQ(occurrences(output, "tarnwick: couldn't"),
              1 + occurrences(output, "couldn't write an error report"));
    EXPECT_LE(occurrences(output, "couldn't write an error report"), 1u);
    EXPECT_EQ(read_file(cache), "not a folder");
}
