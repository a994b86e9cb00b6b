/*
 * Tests read_file and read_text_file against a cap. A read succeeds only for a regular file of at
 * most the cap; a FIFO, a link to /dev/zero, a directory and a missing path are all errors. With
 * Oversize::KeepTail, a larger file gives its last bytes. Without a cap argument, MAX_FILE_BYTES
 * is the limit.
 */
#include "core/tests/fifo_unblocker.h"
#include "core/tests/temp_dir.h"
#include "core/text_file.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnwick::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With a cap of 100, a 100-byte file is read whole and a 101-byte file is an error.
TEST(ReadFile, ReadsOnlyRegularFilesAndOnlyUpToTheCap) {
    TempDir temp;
    const auto dir = temp.path();
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "directory");
    ASSERT_TRUE(write_file(dir / "at-cap", std::string(100, 'a')));
    ASSERT_TRUE(write_file(dir / "over-cap", std::string(101, 'a')));
    ASSERT_TRUE(write_file(dir / "empty", ""));

    struct Case {
        const char* name;
        std::optional<size_t> size; // none: an error
    } cases[] = {
        {"fifo", {}},    {"zero", {}},     {"directory", {}}, {"missing", {}},
        {"at-cap", 100}, {"over-cap", {}}, {"empty", 0},
    };
    // The unblocker is set up before the loop, so reading the FIFO cannot leave the test waiting.
    FifoUnblocker unblocker(dir / "fifo");
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto bytes = read_file(dir / c.name, 100);
        // Each read must end within a second, so a read that waits on the FIFO or keeps reading
        // /dev/zero fails this check.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.name;
        // ASSERT stops the case on a mismatch, so *c.size below is read only when a size is
        // expected.
        ASSERT_EQ(bytes.has_value(), c.size.has_value()) << c.name;
        if (bytes) {
            EXPECT_EQ(bytes->size(), *c.size) << c.name;
        }
    }
}

TEST(ReadFile, KeepTailGivesTheEndOfALargerFile) {
    TempDir temp;
    ASSERT_TRUE(write_file(temp.path() / "log", "0123456789"));
    // A cap of 4 on the 10-byte file keeps its last four bytes. A cap equal to the size returns
    // the whole file, and /dev/zero is still refused.
    EXPECT_EQ(read_file(temp.path() / "log", 4, Oversize::KeepTail), "6789");
    EXPECT_EQ(read_file(temp.path() / "log", 10, Oversize::KeepTail), "0123456789");
    EXPECT_FALSE(read_file("/dev/zero", 4, Oversize::KeepTail));
}

TEST(ReadFile, TheDefaultCapHoldsFilesOfAMebibyte) {
    TempDir temp;
    // A file of exactly MAX_FILE_BYTES is read whole. One byte more is refused by both read_file
    // and read_text_file, so both use that default.
    ASSERT_TRUE(write_file(temp.path() / "big", std::string(MAX_FILE_BYTES, 'a')));
    EXPECT_EQ(read_file(temp.path() / "big").value_or("").size(), MAX_FILE_BYTES);
    ASSERT_TRUE(write_file(temp.path() / "bigger", std::string(MAX_FILE_BYTES + 1, 'a')));
    EXPECT_FALSE(read_file(temp.path() / "bigger"));
    EXPECT_FALSE(read_text_file(temp.path() / "bigger"));
}
