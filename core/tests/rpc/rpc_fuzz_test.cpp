// Bounded randomized runs over the frame reader, the protocol and activity normalisation: the same
// driver as the libFuzzer target, fed with streams that are mostly well-formed so the runs reach
// deep into the protocol, and with random activities whose normal form is checked.
#include "core/fuzz/rpc_fuzz_input.h"
#include "core/rpc/activity.h"
#include "core/tests/rpc/rpc_client.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace tarnwick::core::rpc;
using nlohmann::json;

namespace {

// Generator draws every random choice from one seeded mt19937, so a given seed always reproduces
// the same sequence of streams and activities. below and chance are the primitives that all other
// methods build on, and each call advances the shared engine.
class Generator {
  public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    // Takes the remainder of one 32-bit draw modulo n, which gives 0..n-1; n must be positive. For
    // example, a draw of 1003 with n = 8 gives 3.
    int below(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    // below(100) is spread over 0..99, so chance(5) is true for the draws 0..4, about one call in
    // twenty.
    bool chance(int percent) { return below(100) < percent; }

    // Builds a string from random pieces: ASCII letters, digits, several Unicode white-space
    // characters, a zero-width space, a multibyte letter, an emoji, URL prefixes and JSON
    // punctuation. This exercises trimming, cuts counted in code points and URL checks.
    std::string text() {
        static const char* const pieces[] = {
            "a",      "Z",       " ",      "\t",         "\n",       "\u00a0",  "\u3000",
            "\u2028", "\u200b",  "\u00e9", "\U0001F600", "https://", "HTTP://", "example.com",
            "/",      "%",       "\\",     "\"",         "{",        "[",       "0",
            "9",      "mailto:", "@",      ":",          "."};
        std::string out;
        // One string in twenty has 100..599 pieces, which pushes past the 128 and 300 code-point
        // limits that expect_normal_form checks. The rest have 0..11 pieces, so the empty string
        // also occurs.
        int length = chance(5) ? 100 + below(500) : below(12);
        for (int i = 0; i < length; ++i)
            out += pieces[below(std::size(pieces))];
        return out;
    }

    // Picks one of eight kinds of JSON number: small integers from -1 to 5, small values with an
    // optional .5, values near the uint64 maximum, the int64 minimum, two fixed large magnitudes,
    // a huge double, and negative fractions.
    json number() {
        switch (below(8)) {
        case 0:
            return below(7) - 1;
        case 1:
            return static_cast<double>(below(7)) + (chance(50) ? 0.5 : 0.0);
        case 2:
            // The maximum minus 0..2 only fits an unsigned 64-bit integer, so nlohmann stores it
            // as number_unsigned.
            return std::numeric_limits<std::uint64_t>::max() - below(3);
        case 3:
            return std::numeric_limits<std::int64_t>::min();
        case 4:
            return 1765000000 + below(1000);
        case 5:
            return 99999999999.0 + below(3);
        case 6:
            return 1e300;
        default:
            // Gives fractions from 0 down to -999/7, about -142.7; a draw of 0 gives -0.0.
            return -static_cast<double>(below(1000)) / 7;
        }
    }

    // Beyond depth 3 only cases 0..4 can be drawn, so arrays and objects stop nesting and the
    // recursion ends. Strings take two of the cases, which makes them the most frequent shape.
    json value(int depth) {
        switch (below(depth > 3 ? 5 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return chance(50);
        case 2:
            return number();
        case 3:
        case 4:
            return text();
        case 5: {
            json array = json::array();
            // An array gets zero to three elements, each built one level deeper.
            for (int i = below(4); i > 0; --i)
                array.push_back(value(depth + 1));
            return array;
        }
        default:
            return object(depth + 1);
        }
    }

    // Fills zero to five entries, with keys drawn from names the handshake, commands and
    // activities use, so lookups often hit a key whose value has the wrong shape. A repeated key
    // overwrites the earlier entry, so the object can have fewer keys than draws.
    json object(int depth) {
        static const char* const keys[] = {"application_id",
                                           "type",
                                           "instance",
                                           "name",
                                           "details",
                                           "state",
                                           "status_display_type",
                                           "timestamps",
                                           "start",
                                           "end",
                                           "assets",
                                           "large_image",
                                           "small_image",
                                           "large_text",
                                           "small_text",
                                           "party",
                                           "id",
                                           "size",
                                           "buttons",
                                           "label",
                                           "url",
                                           "metadata",
                                           "flags",
                                           "secrets",
                                           "activity",
                                           "pid",
                                           "cmd",
                                           "nonce",
                                           "args",
                                           "v",
                                           "client_id"};
        json out = json::object();
        for (int i = below(6); i > 0; --i)
            out[keys[below(std::size(keys))]] = value(depth);
        return out;
    }

    // An activity that uses the known keys with values of the right shape most of the time.
    json activity() {
        // Starts from an object of mostly mis-shaped values. Each of timestamps, party, assets and
        // buttons is then overwritten, with probability one half, by a roughly right shape.
        json out = object(1);
        if (chance(50))
            out["timestamps"] = {{"start", number()}, {"end", number()}};
        if (chance(50))
            out["party"] = {{"id", text()}, {"size", {value(3), value(3)}}};
        if (chance(50))
            out["assets"] = {{"large_image", text()}, {"small_text", text()}};
        if (chance(50)) {
            json buttons = json::array();
            // Zero to three buttons are added, while the normal form allows only one or two, so
            // both empty and overlong lists reach the normaliser.
            for (int i = below(4); i > 0; --i)
                buttons.push_back(
                    chance(80) ? json{{"label", text()}, {"url", chance(50) ? "https://" + text() : text()}}
                               : value(3));
            out["buttons"] = buttons;
        }
        return out;
    }

    // Prepends a header that carries the opcode and the payload's byte length; the payload size is
    // narrowed to 32 bits.
    std::string frame(std::uint32_t opcode, const std::string& payload) {
        return rpc_test::header(opcode, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // A client's byte stream: a handshake, commands and pings, with now and then a broken piece.
    std::string stream() {
        // Nine streams in ten open with a handshake, and nine in ten of those carry v = 1 and a
        // 17-digit client id. Most runs therefore get past the handshake into command handling.
        std::string out;
        if (chance(90))
            out += frame(
                0, json{{"v", chance(90) ? json(1) : value(3)}, {"client_id", "12345678901234567"}}.dump());
        // Adds up to seven more pieces. Cases 0 to 4 are each drawn one time in ten, and the
        // SET_ACTIVITY command takes the remaining half.
        for (int i = below(8); i > 0; --i) {
            switch (below(10)) {
            case 0:
                out += frame(3, value(0).dump());
                break;
            case 1:
                // Any opcode from 0 to 5 with any JSON payload.
                out += frame(below(6), value(0).dump());
                break;
            case 2:
                // Sends an object as a command; it rarely has cmd set to SET_ACTIVITY.
                out += frame(1, object(0).dump());
                break;
            case 3: {
                // Appends 0..39 random bytes, which break the framing from that point on.
                std::string bytes;
                for (int k = below(40); k > 0; --k)
                    bytes.push_back(static_cast<char>(below(256)));
                out += bytes;
                break;
            }
            case 4:
                // Sends a header alone, with a random 32-bit length that is usually far above what
                // follows it.
                out += rpc_test::header(below(5), static_cast<std::uint32_t>(m_random()));
                break;
            default: {
                // The default covers draws 5..9: a well-formed SET_ACTIVITY with a random nonce
                // and pid and, nine times in ten, a generated activity.
                json command = {
                    {"cmd", "SET_ACTIVITY"},
                    {"nonce", value(3)},
                    {"args", {{"pid", value(3)}, {"activity", chance(90) ? activity() : value(2)}}}};
                out += frame(1, command.dump());
            }
            }
        }
        // One stream in five is cut at a random offset from 0 to size-1, so it can end inside a
        // header or a payload. The empty check keeps 0 from reaching below.
        if (chance(20) && !out.empty())
            out.resize(static_cast<std::size_t>(below(static_cast<int>(out.size()))));
        return out;
    }

  private:
    // The only state; the order of calls decides what each later call produces.
    std::mt19937 m_random;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which for valid UTF-8 is the
// number of code points. For example, "é" is two bytes and counts as one.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// Checks only the white-space characters listed here, so a zero-width space at either edge is not
// caught.
bool starts_or_ends_with_space(const std::string& text) {
    for (std::string_view space : {" ", "\t", "\n", "\u00a0", "\u3000", "\u2028"})
        if (text.starts_with(space) || text.ends_with(space))
            return true;
    return false;
}

// An absent key passes. A present key must hold a non-empty string of at most limit code points
// that does not begin with an ASCII space. A failed ASSERT returns only from this helper, so the
// caller goes on.
void expect_text(const json& object, const char* key, std::size_t limit) {
    if (!object.contains(key))
        return;
    const json& value = object[key];
    ASSERT_TRUE(value.is_string()) << key;
    EXPECT_FALSE(value.get<std::string>().empty()) << key;
    EXPECT_LE(code_points(value.get<std::string>()), limit) << key;
    EXPECT_FALSE(value.get<std::string>().starts_with(" ")) << key;
}

// Rejects any key outside allowed and an empty object; allowed keys that are missing are not
// checked.
void expect_only_keys(const json& object, std::set<std::string> allowed) {
    ASSERT_TRUE(object.is_object());
    EXPECT_FALSE(object.empty());
    for (const auto& [key, value] : object.items())
        EXPECT_TRUE(allowed.contains(key)) << key << " in " << object.dump();
}

// Checks the result of normalize_activity: a closed set of keys, application_id equal to the
// client, type in {0, 2, 3, 5}, flags 0 or 1, texts within their limits and trimmed, unsigned
// timestamps, a two-member party size in order, and buttons paired with metadata.button_urls.
void expect_normal_form(const json& out, const std::string& client) {
    expect_only_keys(out, {"application_id", "assets", "buttons", "details", "flags", "metadata", "name",
                           "party", "state", "status_display_type", "timestamps", "type"});
    EXPECT_EQ(out["application_id"], client);
    EXPECT_TRUE(std::set<int>({0, 2, 3, 5}).contains(out["type"].get<int>())) << out["type"];
    EXPECT_TRUE(out["flags"] == 0 || out["flags"] == 1);
    for (const char* key : {"name", "details", "state"}) {
        expect_text(out, key, 128);
        // A text cut at the limit may end in white space that stood inside the longer one.
        if (out.contains(key) && code_points(out[key].get<std::string>()) < 128) {
            EXPECT_FALSE(starts_or_ends_with_space(out[key].get<std::string>())) << out[key];
        }
    }
    if (out.contains("status_display_type")) {
        // The value must be stored as an unsigned number and be 0, 1 or 2.
        EXPECT_TRUE(out["status_display_type"].is_number_unsigned() && out["status_display_type"] < 3);
    }
    if (out.contains("timestamps")) {
        expect_only_keys(out["timestamps"], {"start", "end"});
        for (const auto& [key, value] : out["timestamps"].items())
            EXPECT_TRUE(value.is_number_unsigned()) << value;
    }
    if (out.contains("assets")) {
        expect_only_keys(out["assets"], {"large_image", "large_text", "small_image", "small_text"});
        expect_text(out["assets"], "large_image", 300);
        expect_text(out["assets"], "small_image", 300);
        expect_text(out["assets"], "large_text", 128);
        expect_text(out["assets"], "small_text", 128);
    }
    if (out.contains("party")) {
        expect_only_keys(out["party"], {"id", "size"});
        expect_text(out["party"], "id", 128);
        if (out["party"].contains("size")) {
            const json& size = out["party"]["size"];
            ASSERT_EQ(size.size(), 2u);
            // The first member must not exceed the second, and the second must stay below one
            // million.
            EXPECT_LE(size[0], size[1]);
            EXPECT_LT(size[1], 1000000);
        }
    }
    // buttons and metadata come together or not at all. metadata holds only button_urls, which
    // runs parallel to the labels.
    EXPECT_EQ(out.contains("buttons"), out.contains("metadata"));
    if (out.contains("buttons")) {
        const json& labels = out["buttons"];
        const json& urls = out["metadata"]["button_urls"];
        expect_only_keys(out["metadata"], {"button_urls"});
        ASSERT_TRUE(labels.is_array() && urls.is_array());
        EXPECT_EQ(labels.size(), urls.size());
        EXPECT_TRUE(labels.size() == 1 || labels.size() == 2);
        for (const auto& url : urls)
            EXPECT_TRUE(url.get<std::string>().starts_with("http://") ||
                        url.get<std::string>().starts_with("https://"))
                << url;
        for (const auto& label : labels)
            EXPECT_LE(code_points(label.get<std::string>()), 32u);
    }
}

} // namespace

// Runs three thousand generated streams through the fuzz driver. The test has no assertions, so it
// fails only if the driver crashes or a sanitizer reports a fault. The fixed seed makes any
// failure repeatable.
TEST(RpcFuzz, ClientStreamsNeverBreakTheConnectionCode) {
    Generator generator(20261216);
    for (int i = 0; i < 3000; ++i) {
        std::string stream = generator.stream();
        fuzz::run_rpc_fuzz_input({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
    }
}

// Random strings of 0..63 bytes rarely form a valid header, so these runs mostly stay in the frame
// reader's handling of malformed input.
TEST(RpcFuzz, RandomBytesNeverBreakTheFrameReader) {
    Generator generator(7);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        for (int k = generator.below(64); k > 0; --k)
            bytes.push_back(static_cast<char>(generator.below(256)));
        fuzz::run_rpc_fuzz_input({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }
}

// Every generated activity must normalise to a value and meet the normal form. At the first
// failure the input is printed and the loop stops, rather than repeating failures up to 5000
// times.
TEST(RpcFuzz, RandomActivitiesComeOutInNormalForm) {
    Generator generator(42);
    const std::string client = "12345678901234567";
    for (int i = 0; i < 5000; ++i) {
        json input = generator.activity();
        auto out = normalize_activity(input, client);
        ASSERT_TRUE(out) << input.dump();
        expect_normal_form(*out, client);
        // HasFailure also sees failures from expect_text's ASSERTs, which only leave that helper.
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "input: " << input.dump();
            return;
        }
    }
}
