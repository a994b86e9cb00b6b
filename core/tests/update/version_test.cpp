/*
 * Checks that compare_versions(a, b) is true only when a is strictly newer by semver precedence,
 * and that parse_version trims whitespace, Unicode spaces included, drops build metadata and
 * refuses malformed text. must_parse reports a failed parse and returns a default Version, so the
 * remaining cases still run.
 */
#include "core/update/version.h"

#include <gtest/gtest.h>

using namespace tarnwick::core::update;

namespace {

Version must_parse(const char* text) {
    auto version = parse_version(text);
    EXPECT_TRUE(version) << text;
    return version.value_or(Version{});
}

TEST(CompareVersions, NewerBySemverPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Leading zeros don't change a number, in the core or in a piece. Uppercase sorts before
    // lowercase, build metadata is ignored, and more pieces win when all shared ones are equal: an
    // empty trailing piece counts.
    const Case cases[] = {
        {"3.0.1", "3.0.0", true},
        {"3.10.0", "3.9.9", true},
        {"3.0.0", "3.0.0", false},
        {"03.0.0", "3.0.0", false},
        {"3.0.0", "3.0.0-beta", true},
        {"3.0.0-beta", "3.0.0", false},
        {"3.0.0-beta.10", "3.0.0-beta.2", true},
        {"3.0.0-beta.2", "3.0.0-beta.10", false},
        {"3.0.0-rc.1", "3.0.0-beta.9", true},
        {"3.0.0-Beta", "3.0.0-alpha", false},
        {"3.0.0-alpha.beta", "3.0.0-alpha.1", true},
        {"3.0.0-alpha.1", "3.0.0-alpha", true},
        {"3.0.0-1.01", "3.0.0-1.1", false},
        {"3.0.0-1.1", "3.0.0-1.01", false},
        {"3.0.0+7", "3.0.0", false},
        {"3.0.0-rc-1", "3.0.0-rc", true},
        // Beyond the table: a piece past 64 bits is text, which beats any number.
        {"3.0.0-alpha.99999999999999999999", "3.0.0-alpha.18446744073709551615", true},
        {"3.0.0-x.", "3.0.0-x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(must_parse(c.a), must_parse(c.b)), c.newer) << c.a << " vs " << c.b;
}

// A "+" always starts build metadata in a parsed version, but a piece with a leading "+" still
// counts as its number.
TEST(CompareVersions, PlusSignedPieceIsANumber) {
    Version plus{3, 0, 0, "+5"}, bare{3, 0, 0, "5"}, text{3, 0, 0, "+"};
    EXPECT_FALSE(compare_versions(plus, bare));
    EXPECT_FALSE(compare_versions(bare, plus));
    // A lone "+" is text, and text beats any number.
    EXPECT_TRUE(compare_versions(text, bare));
}

TEST(ParseVersion, AcceptsTrimmedVersionsAndDropsBuildMetadata) {
    struct Case {
        const char* text;
        Version version;
    };
    const Case cases[] = {
        {" 3.1.0 ", {3, 1, 0, std::nullopt}},
        {"\u00a03.1.0\u3000", {3, 1, 0, std::nullopt}},
        {"3.1.0-beta+", {3, 1, 0, "beta"}},
        {"3.1.0+any text at all -x", {3, 1, 0, std::nullopt}},
        {"3.1.0+build-7", {3, 1, 0, std::nullopt}},
        {"3.1.0-rc-1 x", {3, 1, 0, "rc-1 x"}},
        {"007.0.18446744073709551615", {7, 0, 18446744073709551615u, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(ParseVersion, RefusesBrokenVersions) {
    // Refused: too few or too many core parts, a prefix, an empty prerelease or part, signs in the
    // core, a core part one past 64 bits, a space before "-" or inside the core, and trailing
    // letters.
    for (const char* text : {"", "3.1", "3.1.0.0", "v3.1.0", "3.1.0-", "3..1", "3.1.0-+x", "+3.1.0", "3.-1.0",
                             "3.1.+0", "3.1.18446744073709551616", "3.1.0 -beta", "3.1 .0", "3.1.0x"}) {
        EXPECT_FALSE(parse_version(text)) << text;
    }
}

} // namespace
