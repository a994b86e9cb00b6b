// A bounded randomized run over inputs assembled from the pieces where URL parsing branches.
#include "core/fuzz/url_invariants.h"

#include <chrono>
#include <gtest/gtest.h>
#include <random>

namespace {

const char* const PIECES[] = {
    "http:",
    "https:",
    "HTTPS:",
    "ws:",
    "ftp:",
    "file:",
    "tarnwick:",
    "sc:",
    "about:",
    "mailto:",
    "blob:",
    "data:",
    "//",
    "/",
    "\\",
    "@",
    ":",
    "::",
    "[",
    "]",
    "?",
    "#",
    ".",
    "..",
    "%2e",
    "%2E",
    "%",
    "%41",
    "%zz",
    "%00",
    "%C3%BC",
    "0x",
    "0X7f",
    "0",
    "1",
    "255",
    "256",
    "4294967296",
    "09",
    "a",
    "Z",
    "xn--",
    "xn--zca",
    "-",
    "_",
    "@me",
    "app",
    "channels",
    "invite",
    "localhost",
    "C:",
    "c|",
    " ",
    "\t",
    "\n",
    "\r",
    "\x01",
    "\x7f",
    "\xc3\xbc",
    "\xe3\x80\x82",
    "\xef\xbc\x8e",
    "\xff",
    "\xc3",
    "\xe2\x80\x8c",
    "\xc2\xad",
    "'",
    "\"",
    "<",
    ">",
    "`",
    "{",
    "^",
    "|",
    "=",
    ";",
    "example.com",
    "app.tarnwick.chat",
    "1.2.3.4",
    "::1",
    "::ffff:1.2.3.4",
};

std::string random_input(std::mt19937& random) {
    std::uniform_int_distribution<size_t> pieces(0, std::size(PIECES) - 1);
    std::uniform_int_distribution<int> length(1, 14);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string input;
    int count = length(random);
    for (int i = 0; i < count; ++i) {
        if (random() % 8 == 0)
            input += static_cast<char>(byte(random));
        else
            input += PIECES[pieces(random)];
    }
    return input;
}

} // namespace

TEST(UrlRandom, SerialisationIsStableAndDeepLinksStayHome) {
    const auto seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 random(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    long runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000; ++i, ++runs) {
            std::string input = random_input(random);
            auto broken = tarnwick::core::url::fuzz::check(input);
            ASSERT_FALSE(broken.has_value())
                << *broken << "\ninput: " << ::testing::PrintToString(input) << "\nseed: " << seed;
        }
    }
    RecordProperty("runs", std::to_string(runs));
}
