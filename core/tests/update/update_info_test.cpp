/*
 * Checks how parse_update_info reads the version, notes and channel and which messages it refuses
 * with. Also covers the rule for asset file names, picking one asset record for a package kind,
 * normalizing the channel setting, and the offers check_for_update makes. The helper parse expects
 * success, and information() builds a whole document with one x64 record of a chosen kind under
 * linux.
 */
#include "core/update/update_info.h"
#include "core/update/update_offer.h"

#include <gtest/gtest.h>

using namespace tarnwick::core::update;

namespace {

// Base64 of 64 zero bytes; the last data character may only carry zero bits in its low four.
const std::string DIGEST = std::string(86, 'A') + "==";

// The streamed message is built only when the check fails, so error() is read only when info holds
// an error; a default UpdateInfo lets the test go on.
UpdateInfo parse(const std::string& text) {
    auto info = parse_update_info(text);
    EXPECT_TRUE(info) << text << ": " << info.error().message;
    return info.value_or(UpdateInfo{});
}

std::string information(const std::string& version, const std::string& extra = "",
                        const std::string& kind = "appimage") {
    // extra lands between the version line and the linux block, which is how a channel line is
    // added.
    return "version: " + version + "\n" + extra + "linux:\n  x64:\n    " + kind +
           ":\n      file: linux/Tarnwick 3.1.AppImage\n      size: 1234\n      sha512: " + DIGEST + "\n";
}

TEST(ParseUpdateInfo, ReadsVersionNotesAndChannel) {
    // The quoted version keeps its spaces in version_text while the parsed version is trimmed, and
    // unknown keys are ignored.
    UpdateInfo info = parse("version: ' 3.1.0 '\nnotes: Fixes\nchannel: developer\nunknown: [1, 2]\n");
    EXPECT_EQ(info.version, (Version{3, 1, 0, std::nullopt}));
    EXPECT_EQ(info.version_text, " 3.1.0 ");
    EXPECT_EQ(info.notes, "Fixes");
    EXPECT_EQ(info.channel, "developer");

    // Values of other types count as absent.
    info = parse("version: 3.1.0-beta.2\nnotes: [a]\nchannel: 7\n");
    EXPECT_EQ(info.version_text, "3.1.0-beta.2");
    EXPECT_EQ(info.notes, "");
    // A channel that isn't text falls back to "production".
    EXPECT_EQ(info.channel, "production");
}

TEST(ParseUpdateInfo, VersionsThatAreNotValidTextAreRefused) {
    // A missing version, one that isn't text, a document that is a list or a bare value, an empty
    // document and a quoted "3.1.0-" all give the same message.
    for (const char* text : {"version: 3\n", "version: 3.1\n", "version: [3, 1, 0]\n", "version: true\n",
                             "version:\n", "notes: x\n", "- 3.1.0\n", "3.1.0\n", "", "version: '3.1.0-'\n"}) {
        auto info = parse_update_info(text);
        ASSERT_FALSE(info) << text;
        EXPECT_EQ(info.error().message, "The update information has no valid version") << text;
    }
}

TEST(ParseUpdateInfo, ReaderErrorsKeepTheirFirstLine) {
    // The unclosed bracket is a reader error. The message keeps only one line of the reader's
    // detail, in parentheses, and the detail is not empty.
    auto info = parse_update_info("version: [3.1.0\nnotes: x\n");
    ASSERT_FALSE(info);
    const std::string& message = info.error().message;
    EXPECT_TRUE(message.starts_with("The update information can't be read (")) << message;
    EXPECT_TRUE(message.ends_with(")")) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_GT(message.size(), std::string("The update information can't be read ()").size());
}

// Aliases can name one node without end, or its own ancestor: the tree is bounded either way.
TEST(ParseUpdateInfo, AliasBombsAreRefused) {
    // a holds ten items and each later level names the previous one ten times. From b to k that is
    // ten levels, so k alone would expand to 10^11 items.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'k'; ++level) {
        std::string previous(1, static_cast<char>(level - 1));
        bomb += std::string(1, level) + ": &" + level + " [*" + previous + ", *" + previous + ", *" +
                previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" +
                previous + ", *" + previous + ", *" + previous + "]\n";
    }
    // The version comes after the bomb, so the refusal is due to size and not to a missing
    // version.
    auto info = parse_update_info(bomb + "version: 3.1.0\n");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "The update information can't be read (too many values)");
}

TEST(ParseUpdateInfo, NotesAreCutAfter4000Characters) {
    std::string notes;
    for (int i = 0; i < 5000; ++i)
        notes += i % 2 ? "\u00e9" : "\U0001F600";
    UpdateInfo info = parse("version: 3.1.0\nnotes: \"" + notes + "\"\n");
    std::string expected;
    for (int i = 0; i < 4000; ++i)
        expected += i % 2 ? "\u00e9" : "\U0001F600";
    EXPECT_EQ(info.notes, expected);
}

TEST(ValidAssetFile, FollowsTheFileRule) {
    struct Case {
        std::string file;
        bool valid;
    };
    // From the cases: the name starts with lowercase linux/, win/ or macos/, then one name of 1 to
    // 128 ASCII characters with no further slash. The name may not begin with a dot, contain "..",
    // or use characters such as "+".
    const Case cases[] = {
        {"linux/Tarnwick 3.1.AppImage", true},
        {"win/setup.exe", true},
        {"macos/Tarnwick_3-1.dmg", true},
        {"linux/" + std::string(128, 'a'), true},
        {"linux/" + std::string(129, 'a'), false},
        {"linux/../x", false},
        {"linux/a..b", false},
        {"linux/.hidden", false},
        {"linux/sub/name", false},
        {"win/", false},
        {"Linux/x", false},
        {"other/x", false},
        {"x", false},
        {"linux/caf\u00e9", false},
        {"linux/a+b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_asset_file(c.file), c.valid) << c.file;
}

TEST(PickUpdateAsset, TakesOnlyAValidRecordForTheKind) {
    UpdateInfo info = parse(information("3.1.0"));
    EXPECT_EQ(pick_update_asset(info, PackageKind::AppImage),
              (UpdateAsset{"linux/Tarnwick 3.1.AppImage", 1234, DIGEST}));
    // A record for appimage does not serve a Deb copy.
    EXPECT_FALSE(pick_update_asset(info, PackageKind::Deb));

    auto record = [](const std::string& file, const std::string& size, const std::string& sha512) {
        return "version: 3.1.0\nlinux:\n  x64:\n    deb:\n      file: " + file + "\n      size: " + size +
               "\n      sha512: " + sha512 + "\n";
    };
    struct Case {
        std::string text;
        bool valid;
    };
    // From the cases: the size is a positive plain number that fits 64 bits and is not quoted. The
    // digest is 88 Base64 characters ending in "==", where "Q" carries no stray bits. The file
    // passes valid_asset_file, and linux, x64 and the kind entry must all be maps.
    const Case cases[] = {
        {record("linux/a.deb", "1", DIGEST), true},
        {record("linux/a.deb", "18446744073709551615", DIGEST), true},
        {record("linux/a.deb", "1", std::string(85, 'A') + "Q=="), true},
        {record("linux/a.deb", "0", DIGEST), false},
        {record("linux/a.deb", "-1", DIGEST), false},
        {record("linux/a.deb", "1.5", DIGEST), false},
        {record("linux/a.deb", "'12'", DIGEST), false},
        {record("linux/a.deb", "1", std::string(85, 'A') + "B=="), false}, // stray bits
        {record("linux/a.deb", "1", std::string(88, 'A')), false},
        {record("linux/a.deb", "1", std::string(85, 'A') + "%=="), false},
        {record("linux/a.deb", "1", std::string(86, 'A') + "="), false},
        {record("linux/../a.deb", "1", DIGEST), false},
        {record("[linux/a.deb]", "1", DIGEST), false},
        {"version: 3.1.0\nlinux: [x64]\n", false},
        {"version: 3.1.0\nlinux:\n  x64: [deb]\n", false},
        {"version: 3.1.0\nlinux:\n  x64:\n    deb: linux/a.deb\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_update_asset(parse(c.text), PackageKind::Deb).has_value(), c.valid) << c.text;
}

TEST(UpdateChannel, OnlyDeveloperSelectsDeveloper) {
    struct Case {
        const char* setting;
        const char* channel;
    };
    // Surrounding whitespace is trimmed and case is ignored; any other setting selects production.
    const Case cases[] = {
        {"developer", "developer"},   {" DeVeLoPeR\t", "developer"}, {"", "production"},
        {"production", "production"}, {"dev", "production"},         {"developers", "production"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_channel_from(c.setting), c.channel) << c.setting;
    EXPECT_EQ(update_channel(), "production"); // the build's default
}

TEST(CheckForUpdate, OffersByChannelVersionAndKind) {
    using Action = UpdateOffer::Action;
    struct Case {
        std::string text;
        const char* current;
        PackageKind kind;
        const char* channel;
        std::optional<Action> offer;
    };
    // An offer needs a version newer than the current one, which must parse, and a record for the
    // kind. AppImage, Deb and Rpm install, while Flatpak and Tar only notify. The information's
    // channel must equal the setting exactly: "Production" matches nothing, and a prerelease
    // reaches only developer.
    const Case cases[] = {
        {information("3.1.0"), "3.0.0", PackageKind::AppImage, "production", Action::Install},
        {information("3.1.0", "", "deb"), "3.0.0", PackageKind::Deb, "production", Action::Install},
        {information("3.1.0", "", "rpm"), "3.0.0", PackageKind::Rpm, "production", Action::Install},
        {information("3.1.0", "", "flatpak"), "3.0.0", PackageKind::Flatpak, "production", Action::Notify},
        {information("3.1.0", "", "tar"), "3.0.0", PackageKind::Tar, "production", Action::Notify},
        {information("3.1.0"), "3.0.0", PackageKind::Deb, "production", std::nullopt},
        {information("3.0.0"), "3.0.0", PackageKind::AppImage, "production", std::nullopt},
        {information("2.9.9"), "3.0.0", PackageKind::AppImage, "production", std::nullopt},
        {information("3.1.0"), "not a version", PackageKind::AppImage, "production", std::nullopt},
        {information("3.1.0-beta.1"), "3.0.0", PackageKind::AppImage, "production", std::nullopt},
        {information("3.1.0-beta.1", "channel: developer\n"), "3.0.0", PackageKind::AppImage, "developer",
         Action::Install},
        {information("3.1.0", "channel: developer\n"), "3.0.0", PackageKind::AppImage, "production",
         std::nullopt},
        {information("3.1.0"), "3.0.0", PackageKind::AppImage, "developer", std::nullopt},
        {information("3.1.0", "channel: Production\n"), "3.0.0", PackageKind::AppImage, "production",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto offer = check_for_update(parse(c.text), c.current, c.kind, c.channel);
        // ASSERT stops the case before *c.offer is read when the two disagree.
        ASSERT_EQ(offer.has_value(), c.offer.has_value()) << c.text << c.channel;
        if (!offer)
            continue;
        EXPECT_EQ(offer->action, *c.offer) << c.text;
        // The offer carries the version as written in the information, not a reformatted one.
        EXPECT_EQ(offer->version, parse(c.text).version_text);
        EXPECT_EQ(offer->asset.size, 1234u);
    }
}

} // namespace
