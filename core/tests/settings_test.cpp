/*
 * Tests the settings record's text format and its file handling. The parse cases give
 * parse_settings inputs that must produce a given record or fail. The serialize tests pin the
 * exact layout and check that writing and then parsing returns the same record and the same bytes.
 * The SettingsFile fixture points TARNWICK_CONFIG_DIR at a fresh temporary directory, so
 * load_settings, save_settings and load_settings_file act on real files: FIFOs, links to devices,
 * leftover temporaries, forked writers and killed savers. Fixture tests depend on SetUp having set
 * that variable, because it is what locates the file.
 */
#include "core/settings.h"
#include "core/tests/fifo_unblocker.h"
#include "core/tests/file_size_limit.h"
#include "core/tests/scoped_env.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tarnwick::core;
namespace fs = std::filesystem;

namespace {

// The default origin: full_record leaves origin unset, yet its expected text carries this value,
// and load_settings gives it even when the file names another origin.
const std::string k_origin(build_config::origin());

// Returns a default-constructed record with one change applied, so each expected value states only
// the fields where it differs.
Settings with(const std::function<void(Settings&)>& change) {
    Settings settings;
    change(settings);
    return settings;
}

// Every field is set off its default, so the layout test covers each key. last_channel is an empty
// text, which the writer keeps distinct from an unset one written as null.
Settings full_record() {
    return with([](Settings& s) {
        s.start_minimized = true;
        s.zoom = 1.25;
        s.native_title_bar = true;
        s.noise_suppression = false;
        s.minimize_to_tray = false;
        s.check_updates = false;
        // In the expected text, whole numbers get a trailing .0 (40.0, 1280.0) and 0.1f is written
        // as 0.1, not as its longer exact expansion.
        s.window = WindowGeometry{-12.5f, 40.0f, 1280.0f, 0.1f};
        s.maximized = true;
        s.share_height = 1080;
        s.share_fps = 60;
        s.share_audio = true;
        s.share_chosen = true;
        s.last_guild = "g\"1\\\n\x01\x7f\xC3\xA9";
        s.last_channel = "";
    });
}

// The file text of the record above, as the writer must lay it out.
const std::string k_full_text = "{\n"
                                "  \"origin\": \"" +
                                k_origin +
                                "\",\n"
                                "  \"start_minimized\": true,\n"
                                "  \"zoom\": 1.25,\n"
                                "  \"native_title_bar\": true,\n"
                                "  \"noise_suppression\": false,\n"
                                "  \"minimize_to_tray\": false,\n"
                                "  \"check_updates\": false,\n"
                                "  \"window\": [\n"
                                "    -12.5,\n"
                                "    40.0,\n"
                                "    1280.0,\n"
                                "    0.1\n"
                                "  ],\n"
                                "  \"maximized\": true,\n"
                                "  \"share_height\": 1080,\n"
                                "  \"share_fps\": 60,\n"
                                "  \"share_audio\": true,\n"
                                "  \"share_chosen\": true,\n"
                                "  \"last_guild\": \"g\\\"1\\\\\\n\\u0001\x7f\xC3\xA9\",\n"
                                "  \"last_channel\": \"\"\n"
                                "}";

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected; // nullopt: the parse fails, loading gives all defaults
};

class ParseSettings : public testing::TestWithParam<ParseCase> {};

// Rejected inputs are checked only for failure. Accepted ones must equal the expected record field
// for field, and a failed parse prints its message.
TEST_P(ParseSettings, AcceptsOnlyWellFormedRecords) {
    const ParseCase& c = GetParam();
    auto parsed = parse_settings(c.text);
    if (!c.expected) {
        EXPECT_FALSE(parsed.has_value());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, *c.expected);
}

// Arrays are read by position, in the same order as the written keys: origin first, window eighth,
// last_channel fifteenth. A shorter array sets only its leading fields, and a sixteenth element
// fails. Objects take keys in any order. Known keys must have the right type and may not repeat.
// Unknown keys, including a differently cased known name, are skipped even when repeated or nested
// 100000 deep, but their values must still be valid JSON.
const ParseCase k_parse_cases[] = {
    {"empty_object", "{}", Settings{}},
    {"empty_array", " [ ] \r\n\t", Settings{}},
    {"array_of_three", R"(["https://x.test", true, 2])", with([](Settings& s) {
         s.origin = "https://x.test";
         s.start_minimized = true;
         s.zoom = 2;
     })},
    {"array_of_fifteen",
     R"(["o", true, 0.5, true, false, false, false, [1, 2, 3, 4], true, 1, 2, true, true, "g", null])",
     with([](Settings& s) {
         // The eighth element, [1, 2, 3, 4], fills window, and the final null leaves last_channel
         // unset.
         s.origin = "o";
         s.start_minimized = s.native_title_bar = s.maximized = s.share_audio = s.share_chosen = true;
         s.zoom = 0.5;
         s.noise_suppression = s.minimize_to_tray = s.check_updates = false;
         s.window = WindowGeometry{1, 2, 3, 4};
         s.share_height = 1;
         s.share_fps = 2;
         s.last_guild = "g";
     })},
    {"array_of_sixteen",
     R"(["o", true, 1, true, true, true, true, null, true, 1, 1, true, true, null, null, 0])", std::nullopt},
    {"object_in_any_order", R"({"share_fps": 15, "origin": "https://other.test", "zoom": 3})",
     with([](Settings& s) {
         s.share_fps = 15;
         s.origin = "https://other.test";
         s.zoom = 3;
     })},
    {"window_null", R"({"window": null})", Settings{}},
    {"window_numbers_of_any_form", R"({"window": [-1, 2.5, 1e3, 0]})", with([](Settings& s) {
         // 1e3 reads as 1000. window must be null or exactly four plain numbers, each within float
         // range, so 1e39 fails.
         s.window = WindowGeometry{-1, 2.5, 1000, 0};
     })},
    {"window_of_three", R"({"window": [1, 2, 3]})", std::nullopt},
    {"window_of_five", R"({"window": [1, 2, 3, 4, 5]})", std::nullopt},
    {"window_with_string", R"({"window": [1, 2, "3", 4]})", std::nullopt},
    {"window_nested", R"({"window": [1, 2, [3], 4]})", std::nullopt},
    {"window_object", R"({"window": {}})", std::nullopt},
    {"window_beyond_float_range", R"({"window": [1e39, 0, 0, 0]})", std::nullopt},
    {"share_fps_fraction", R"({"share_fps": 30.5})", std::nullopt},
    {"share_fps_negative", R"({"share_fps": -1})", std::nullopt},
    {"share_fps_negative_zero", R"({"share_fps": -0})", std::nullopt},
    {"share_fps_exponent", R"({"share_fps": 3e1})", std::nullopt},
    {"share_height_largest", R"({"share_height": 4294967295})",
     with([](Settings& s) { s.share_height = 4294967295u; })},
    {"share_height_too_large", R"({"share_height": 4294967296})", std::nullopt},
    {"share_height_huge", R"({"share_height": 184467440737095516160})", std::nullopt},
    {"check_updates_null", R"({"check_updates": null})", std::nullopt},
    {"zoom_null", R"({"zoom": null})", std::nullopt},
    {"zoom_out_of_range", R"({"zoom": 1e400})", std::nullopt},
    {"bool_as_number", R"({"maximized": 1})", std::nullopt},
    {"origin_null", R"({"origin": null})", std::nullopt},
    {"optional_texts", R"({"last_guild": "1", "last_channel": null})",
     with([](Settings& s) { s.last_guild = "1"; })},
    {"optional_text_number", R"({"last_channel": 5})", std::nullopt},
    {"unknown_key_skipped", R"({"zoom": 2, "extra": {"a": [1, {"b": null}], "a": 2}, "more": [[]]})",
     with([](Settings& s) { s.zoom = 2; })},
    {"deeply_nested_unknown_value",
     "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"zoom\": 2}",
     with([](Settings& s) { s.zoom = 2; })},
    {"unknown_key_malformed_value", R"({"extra": [1, 2,], "zoom": 2})", std::nullopt},
    {"unknown_key_bare_word", R"({"extra": undefined})", std::nullopt},
    {"keys_are_case_sensitive", R"({"Zoom": "not a number"})", Settings{}},
    {"duplicate_field", R"({"zoom": 2, "zoom": 2})", std::nullopt},
    {"duplicate_unknown_key_is_fine", R"({"x": 1, "x": 2})", Settings{}},
    {"top_level_string", R"("settings")", std::nullopt},
    {"top_level_number", "1", std::nullopt},
    {"top_level_null", "null", std::nullopt},
    {"empty_file", "", std::nullopt},
    {"trailing_content", "{} {}", std::nullopt},
    {"trailing_comma", R"({"zoom": 2,})", std::nullopt},
    {"comment", "{} // note", std::nullopt},
    {"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
    {"form_feed_is_not_whitespace", "\f{}", std::nullopt},
    {"invalid_utf8_in_string", "{\"last_guild\": \"\xff\"}", std::nullopt},
    {"lone_surrogate_escape", R"({"last_guild": "\ud800"})", std::nullopt},
    {"nul_after_document", std::string("{}\0", 3), std::nullopt},
    {"truncated", R"({"zoom": 2)", std::nullopt},
};

// Each case becomes its own test, named by its name field. share_fps takes only plain non-negative
// integers, so 30.5, -1, -0 and 3e1 fail. share_height accepts 4294967295 and fails one above it
// or far beyond. Required fields reject null, while last_guild and last_channel accept it. A byte
// order mark, a form feed, a comment, invalid UTF-8, a lone surrogate escape, or anything after
// the document, even a single NUL, fails.
INSTANTIATE_TEST_SUITE_P(Cases, ParseSettings, testing::ValuesIn(k_parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The full record must match k_full_text exactly. For the defaults only a few lines are checked:
// zoom written as 1.0, and window and last_channel written as null when unset.
TEST(SerializeSettings, WritesTheExactLayout) {
    EXPECT_EQ(serialize_settings(full_record()), k_full_text);

    std::string defaults = serialize_settings(Settings{});
    EXPECT_NE(defaults.find("\n  \"zoom\": 1.0,\n"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("\n  \"window\": null,\n"), std::string::npos) << defaults;
    EXPECT_TRUE(defaults.ends_with("\n  \"last_channel\": null\n}")) << defaults;
}

// For both the default and the full record, parsing the written text must give the record back,
// and writing that parse again must give the same bytes.
TEST(SerializeSettings, RoundTripsByteForByte) {
    for (const Settings& record : {Settings{}, full_record()}) {
        std::string text = serialize_settings(record);
        auto parsed = parse_settings(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(*parsed, record);
        EXPECT_EQ(serialize_settings(*parsed), text);
    }
}

// 0.1 + 0.2 is not the double nearest 0.3, so zoom reads back equal only if enough digits are
// written. The window values test a tiny float, one near float's maximum, and 16777216, which is
// 2^24.
TEST(SerializeSettings, NumbersReadBackExactly) {
    Settings record;
    record.zoom = 0.1 + 0.2;
    record.window = WindowGeometry{1e-7f, 3.4e38f, 16777216.0f, -0.0f};
    std::string text = serialize_settings(record);
    auto parsed = parse_settings(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->zoom, record.zoom);
    EXPECT_EQ(parsed->window, record.window);
}

// Infinity and NaN have no JSON form, so the writer puts null in their place. Only the text is
// checked here, since the zoom_null case shows such a file would then be refused.
TEST(SerializeSettings, NonFiniteFloatsBecomeNull) {
    Settings record;
    record.zoom = std::numeric_limits<double>::infinity();
    record.window = WindowGeometry{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
    std::string text = serialize_settings(record);
    EXPECT_NE(text.find("\"zoom\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("[\n    null,\n"), std::string::npos) << text;
}

// Byte 0xff is not valid UTF-8. The writer replaces it with the three bytes EF BF BD, so the
// written text still parses.
TEST(SerializeSettings, IllFormedTextIsRepaired) {
    Settings record;
    record.last_guild = "a\xff";
    auto parsed = parse_settings(serialize_settings(record));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->last_guild, "a\xEF\xBF\xBD");
}

// A fresh configuration directory per test, through TARNWICK_CONFIG_DIR.
class SettingsFile : public testing::Test {
  protected:
    // The configuration directory sits two levels below the temporary root and is not created
    // here, so tests can tell whether load or save creates it. ScopedEnv restores the variable
    // when the fixture is destroyed.
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_dir = m_root / "config" / "nested";
        m_env.set("TARNWICK_CONFIG_DIR", m_dir.string());
    }
    void TearDown() override {
        std::error_code ignored; // cleanup never fails a test
        fs::remove_all(m_root, ignored);
    }

    fs::path file() const { return m_dir / "settings.json"; }
    // Creates any missing parent directories, then writes the bytes as given.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporaries in the folder, by name.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        std::error_code error;
        // An error, such as the directory not existing, ends the walk, so a folder that was never
        // made gives an empty list.
        for (auto it = fs::directory_iterator(m_dir, error); !error && it != fs::directory_iterator();
             it.increment(error))
            if (it->path().filename().string().starts_with("settings.tmp"))
                names.push_back(it->path().filename().string());
        // Sorted so the result can be compared with a fixed list.
        std::ranges::sort(names);
        return names;
    }
    // A save in this process uses this name, as the leftover tests below rely on: a prefix plus
    // the process id.
    static std::string own_temporary() { return "settings.tmp." + std::to_string(::getpid()); }

    ScopedEnv m_env;
    fs::path m_root;
    fs::path m_dir;
};

// Loading must not create the directory tree as a side effect.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_FALSE(fs::exists(m_root / "config"));
}

// First a directory stands at the file's path, then a file whose check_updates is null. Both give
// defaults, and load leaves the malformed file's bytes untouched.
TEST_F(SettingsFile, UnreadableOrMalformedFileGivesDefaults) {
    fs::create_directories(file());
    EXPECT_EQ(load_settings(), Settings{});
    fs::remove(file());
    write(file(), R"({"zoom": 2, "check_updates": null})");
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_EQ(read(file()), R"({"zoom": 2, "check_updates": null})");
}

// A FIFO would hang a plain read and /dev/zero would fill memory; both are unreadable files.
TEST_F(SettingsFile, FifoDeviceOrHugeFileGivesDefaultsAtOnce) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
        {"link to /dev/zero",
         [&] {
             fs::create_directories(m_dir);
             fs::create_symlink("/dev/zero", file());
         }},
        {"2 MiB of valid JSON",
         [&] { write(file(), R"({"zoom": 2, "last_guild": ")" + std::string(2 << 20, 'a') + "\"}"); }},
    };
    // The 2 MiB case is valid JSON, but 2 << 20 = 2097152 characters exceeds the size limit, so it
    // must also give defaults. The directory is made before each case and the file removed after
    // it, so each case starts clean.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_dir);
        c.make();
        FifoUnblocker unblocker(file());
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(load_settings(), Settings{});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        fs::remove(file());
    }
}

// The origin from the file is replaced by k_origin while zoom is kept. The save writes exactly
// serialize_settings of the loaded record, so the unknown theme key and the foreign origin vanish.
TEST_F(SettingsFile, ForeignOriginAndUnknownKeysAreGoneAfterSave) {
    write(file(), R"({"origin": "https://elsewhere.test", "zoom": 1.5, "theme": "dark"})");
    Settings loaded = load_settings();
    EXPECT_EQ(loaded.origin, k_origin);
    EXPECT_EQ(loaded.zoom, 1.5);
    ASSERT_TRUE(save_settings(loaded));
    std::string text = read(file());
    EXPECT_EQ(text, serialize_settings(loaded));
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
}

// The save must create both missing directory levels and leave no temporary behind.
TEST_F(SettingsFile, SaveCreatesTheDirectoryAndLoadReadsItBack) {
    ASSERT_TRUE(save_settings(full_record()));
    EXPECT_EQ(read(file()), k_full_text);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(load_settings(), full_record());
}

// A leftover temporary with no process id, larger than the new record, must be gone after the
// save, and none of its bytes may remain in the file.
TEST_F(SettingsFile, LeftoverTemporaryFileIsReplaced) {
    write(m_dir / "settings.tmp", std::string(100000, 'x'));
    ASSERT_TRUE(save_settings(full_record()));
    EXPECT_EQ(read(file()), k_full_text);
    EXPECT_FALSE(fs::exists(m_dir / "settings.tmp"));
}

// What saves cut short left: this process's own is overwritten, those of processes that are gone
// are removed, and a running process's stays, for it may be writing it now.
TEST_F(SettingsFile, LeftoverTemporariesOfProcessesThatAreGoneAreRemoved) {
    // This child exits at once and is reaped, so nothing of it is still running when the save
    // looks at its temporary.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // This child waits in pause until it is killed, so it stays alive through the save.
    pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string gone_name = "settings.tmp." + std::to_string(gone);
    const std::string running_name = "settings.tmp." + std::to_string(running);
    // settings.tmp.x1 has no numeric id, and the expectation below shows it is left alone.
    for (const auto& name : {own_temporary(), gone_name, running_name, std::string("settings.tmp.x1")})
        write(m_dir / name, std::string(100000, 'x'));
    ASSERT_TRUE(save_settings(full_record()));
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(read(file()), k_full_text);
    // Only this process's temporary and the ended child's temporary are removed.
    EXPECT_EQ(temporaries(), (std::vector<std::string>{running_name, "settings.tmp.x1"}));
}

// Instances running side by side save at the same moments: each save succeeds and the file is
// always one whole record.
TEST_F(SettingsFile, SavesOfSeveralProcessesAtOnceEachLeaveAWholeFile) {
    // Each of 6 children saves its own record 150 times while the parent keeps reading the file.
    constexpr int processes = 6;
    constexpr int saves = 150;
    ASSERT_TRUE(save_settings(full_record()));
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // share_fps of 10 + p marks the writer, and last_channel is 8000 copies of the letter
            // 'a' + p, so a file mixing two writers' bytes would fail the final check.
            Settings own = with([&](Settings& s) {
                s.share_fps = 10 + p;
                s.last_channel = std::string(8000, char('a' + p));
            });
            for (int i = 0; i < saves; ++i)
                if (!save_settings(own))
                    ::_exit(1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Read while they write, until all have ended.
    for (size_t ended = 0; ended < children.size();) {
        // Every read taken during the saves must parse, so a reader never sees a partial file.
        auto parsed = parse_settings(read(file()));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
        for (pid_t& child : children) {
            int status = -1;
            // With WNOHANG the wait returns at once while a child is still running. A reaped
            // child's slot is set to -1 so it is never waited for twice.
            if (child <= 0 || ::waitpid(child, &status, WNOHANG) != child)
                continue;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a save of process " << child << " failed";
            child = -1;
            ++ended;
        }
    }
    auto parsed = parse_settings(read(file()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // With share_fps 12, for example, the last whole save came from child 2, so last_channel must
    // be 8000 'c' characters.
    EXPECT_GE(parsed->share_fps, 10u);
    EXPECT_EQ(parsed->last_channel, std::string(8000, char('a' + parsed->share_fps - 10)));
    // No child left a temporary behind.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFile) {
    write(file(), k_full_text);
    // A directory with an entry inside occupies this process's temporary path, so the save must
    // fail and the old file must keep its bytes.
    fs::create_directories(m_dir / own_temporary() / "blocker");
    EXPECT_FALSE(save_settings(Settings{}));
    EXPECT_EQ(read(file()), k_full_text);
}

TEST_F(SettingsFile, UnwritableDirectoryIsIgnored) {
    // A plain file stands where the config directory should be, so the directory cannot exist: the
    // save reports failure and load gives defaults.
    write(m_root / "config", "a file where the directory should be");
    EXPECT_FALSE(save_settings(full_record()));
    EXPECT_EQ(load_settings(), Settings{});
}

// A child process saves two records in turn and is killed at varied moments: the file must
// always hold one complete record.
TEST_F(SettingsFile, KillDuringSaveLeavesACompleteFile) {
    Settings first = full_record();
    Settings second = with([](Settings& s) {
        s.zoom = 0.75;
        s.last_channel = std::string(20000, 'c'); // large enough that a write is not instant
    });
    ASSERT_TRUE(save_settings(first));
    // Round r waits 200 + 700·r microseconds before the kill, from 200 at round 0 to 17000 at
    // round 24, so kills land at varied points within a save.
    for (int round = 0; round < 25; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child alternates second and first without end and exits with status 1 if a save
        // fails. Only SIGKILL stops it.
        if (child == 0) {
            for (int i = 0;; ++i)
                if (!save_settings(i % 2 ? first : second))
                    ::_exit(1);
        }
        ::usleep(200 + 700 * round);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto parsed = parse_settings(read(file()));
        ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << parsed.error().message;
        // Whatever save was last to finish, the file must hold one of the two records, never a
        // mix.
        EXPECT_TRUE(*parsed == first || *parsed == second) << "round " << round;
    }
}

// A settings.json that is there but can't be used: all defaults and one reason at load; at the
// next save its bytes move to settings.json.bad (replacing an older one) while settings.json gets
// the record. A directory or a device is left where it is and the save fails. A good file and a
// missing one are not refused and leave no settings.json.bad.
TEST_F(SettingsFile, ARefusedFileIsKeptAsBadAtTheNextSave) {
    // at_next_save states what the save after a refusal does with the file. reason_part is text
    // the reason must contain. compare_bytes is false where the bytes are too many to compare or
    // cannot be read.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<AtNextSave> at_next_save; // nothing: not refused
        std::string reason_part;
        bool compare_bytes = true;
    };
    // 4096 bytes of a computed pattern. At i = 0 the byte is 0, so the file holds a NUL, which the
    // expected reason names.
    std::string binary(4096, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<Case> cases = {
        {"missing", [] {}, std::nullopt, ""},
        {"good", [&] { write(file(), k_full_text); }, std::nullopt, ""},
        {"hand edit cut short",
         [&] {
             // A .bad file already present, so the case shows the save replacing it.
             write(m_dir / "settings.json.bad", "an older one");
             write(file(), R"({"zoom": 1.25, "last_channel": "kep)");
         },
         AtNextSave::KeptAsBad, "missing closing quote"},
        {"binary", [&] { write(file(), binary); }, AtNextSave::KeptAsBad, "NUL byte"},
        {"200,000 [", [&] { write(file(), std::string(200000, '[')); }, AtNextSave::KeptAsBad,
         "wrong type for origin"},
        {"a string", [&] { write(file(), R"("zoom")"); }, AtNextSave::KeptAsBad, "not an object or an array"},
        {"50 MB",
         [&] {
             // An empty file extended to 50 MiB, beyond the 1048576-byte limit named in the
             // reason.
             write(file(), "");
             fs::resize_file(file(), 50u << 20);
         },
         AtNextSave::KeptAsBad, "larger than 1048576 bytes", false},
        {"a directory", [&] { fs::create_directories(file() / "inside"); }, AtNextSave::LeftInPlace,
         "a directory"},
        {"a link to a device",
         [&] {
             fs::create_directories(m_dir);
             fs::create_symlink("/dev/zero", file());
         },
         AtNextSave::LeftInPlace, "a device"},
        {"a FIFO",
         [&] {
             fs::create_directories(m_dir);
             ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         },
         AtNextSave::LeftInPlace, "a FIFO"},
        {"a file in place of the folder", [&] { write(m_root / "config", "not a folder"); },
         AtNextSave::Unreachable, "Not a directory"},
    };
    if (::geteuid() != 0) // root reads any file
        cases.push_back({"unreadable",
                         [&] {
                             write(file(), k_full_text);
                             fs::permissions(file(), fs::perms::none);
                         },
                         AtNextSave::KeptAsBad, "Permission denied", false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts from a root with no config folder at all.
        fs::remove_all(m_root / "config", ignored);
        fs::create_directories(m_root);
        c.make();
        struct stat before {};
        // lstat describes the link itself rather than /dev/zero, so the later inode and mode
        // checks concern the entry at the path.
        bool existed = ::lstat(file().c_str(), &before) == 0;
        // Bytes are kept only for a regular file whose bytes are to be compared; otherwise the
        // string stays empty.
        std::string bytes = c.compare_bytes && existed && S_ISREG(before.st_mode) ? read(file()) : "";

        // Only the good file yields a record; every other case gives defaults. A reason exists
        // exactly for the cases that name an at_next_save.
        auto loaded = load_settings_file();
        EXPECT_EQ(loaded.settings, c.name == std::string("good") ? full_record() : Settings{});
        ASSERT_EQ(loaded.refused.has_value(), c.at_next_save.has_value());
        if (loaded.refused) {
            EXPECT_EQ(loaded.refused->at_next_save, *c.at_next_save);
            EXPECT_NE(loaded.refused->reason.find(c.reason_part), std::string::npos)
                << loaded.refused->reason;
            // The user-facing message must begin with the reason in parentheses.
            EXPECT_TRUE(not_used_message(*loaded.refused)
                            .starts_with("settings.json was not used (" + loaded.refused->reason +
                                         "); starting from the defaults"))
                << not_used_message(*loaded.refused);
        }

        Settings record = with([](Settings& s) { s.zoom = 0.8; });
        auto saved = save_settings(record);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        // For a missing, good or kept-as-bad file, the save must succeed and the new file must
        // then load with no refusal.
        if (!c.at_next_save || *c.at_next_save == AtNextSave::KeptAsBad) {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(read(file()), serialize_settings(record));
            EXPECT_EQ(load_settings_file().refused.has_value(), false);
        }
        if (!c.at_next_save) {
            EXPECT_FALSE(fs::exists(m_dir / "settings.json.bad", ignored));
            continue;
        }
        if (*c.at_next_save == AtNextSave::KeptAsBad) {
            // The very file, moved: its bytes whatever they are.
            struct stat bad {};
            ASSERT_EQ(::lstat((m_dir / "settings.json.bad").c_str(), &bad), 0);
            // The same inode and size show the refused file was renamed to .bad, not copied.
            EXPECT_EQ(bad.st_ino, before.st_ino);
            EXPECT_EQ(bad.st_size, before.st_size);
            if (c.compare_bytes) {
                EXPECT_EQ(read(m_dir / "settings.json.bad"), bytes);
            }
            // The next save has nothing more to keep.
            ASSERT_TRUE(save_settings(full_record()));
            EXPECT_EQ(read(file()), k_full_text);
            struct stat still {};
            ASSERT_EQ(::lstat((m_dir / "settings.json.bad").c_str(), &still), 0);
            // The .bad from the first save keeps its inode, so the good file written by that save
            // was not moved over it.
            EXPECT_EQ(still.st_ino, before.st_ino);
            continue;
        }
        // For a directory, a device, a FIFO or an unreachable folder, the save fails and no .bad
        // appears.
        ASSERT_FALSE(saved);
        EXPECT_FALSE(fs::exists(m_dir / "settings.json.bad", ignored));
        // After the failed save, the entry at the path is the same object with the same type and
        // mode.
        if (*c.at_next_save == AtNextSave::LeftInPlace) {
            EXPECT_NE(saved.error().message.find("left as it is"), std::string::npos)
                << saved.error().message;
            struct stat after {};
            ASSERT_EQ(::lstat(file().c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

// A full disk at the save: the refused file stays where it was, untouched, and nothing is beside it.
TEST_F(SettingsFile, AFullDiskLeavesARefusedFileWhereItWas) {
    // The same cut-short hand edit as in the refused cases above.
    const std::string cut = R"({"zoom": 1.25, "last_channel": "kep)";
    write(file(), cut);
    // The child runs under a file size limit of 64 and returns 0 only when the save fails, so exit
    // code 0 is the expected result. Its message comes back through out.
    auto child = run_with_file_size_limit(64, [](int out) {
        auto saved = save_settings(full_record());
        std::string message = saved ? "saved" : saved.error().message;
        (void)::write(out, message.data(), message.size());
        return saved ? 1 : 0;
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // The failure message must carry the system text for EFBIG, the error a write past the file
    // size limit raises.
    EXPECT_NE(child.output.find(std::strerror(EFBIG)), std::string::npos) << child.output;
    // After the failed save the refused file is still in place with its bytes unchanged, and no
    // .bad exists.
    EXPECT_EQ(read(file()), cut);
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.bad"));
}

} // namespace
