#include "core/rpc/activity.h"
#include "core/tests/rpc/rpc_client.h"

#include <gtest/gtest.h>

using namespace tarnwick::core::rpc;
using nlohmann::json;

static const std::string CLIENT = "123456789012345678";

static std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The output's keys beyond the three that are always there.
static json normalized_extra(const json& input) {
    auto out = normalize_activity(input, CLIENT);
    if (!out)
        return "none";
    EXPECT_EQ((*out)["application_id"], CLIENT);
    out->erase("application_id");
    return *out;
}

TEST(NormalizeActivity, OnlyObjectsYieldAnActivity) {
    for (const char* input : {R"("text")", "12", "[]", "true", "null"})
        EXPECT_EQ(normalize_activity(json::parse(input), CLIENT), std::nullopt) << input;
    EXPECT_EQ(*normalize_activity(json::object(), CLIENT),
              json::parse(R"({"application_id": "123456789012345678", "flags": 0, "type": 0})"));
}

struct Case {
    const char* name;
    json input;
    json expected; // without "application_id"
};

class NormalizeActivityCases : public testing::TestWithParam<Case> {};

TEST_P(NormalizeActivityCases, Normalizes) {
    EXPECT_EQ(normalized_extra(GetParam().input), GetParam().expected) << GetParam().name;
}

static json base(json extra = json::object()) {
    json out = {{"flags", 0}, {"type", 0}};
    out.update(extra);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NormalizeActivityCases,
    testing::Values(
        Case{"application id comes from the connection", {{"application_id", "999"}}, base()},
        Case{"unknown keys are dropped at every level",
             {{"secrets", {{"join", "x"}}}, {"assets", {{"large_url", "x"}}}, {"party", {{"privacy", 1}}}},
             base()},
        Case{"type 1", {{"type", 1}}, base()}, Case{"type 2", {{"type", 2}}, base({{"type", 2}})},
        Case{"type 3", {{"type", 3}}, base({{"type", 3}})}, Case{"type 4", {{"type", 4}}, base()},
        Case{"type 5", {{"type", 5}}, base({{"type", 5}})}, Case{"type 6", {{"type", 6}}, base()},
        Case{"type -1", {{"type", -1}}, base()}, Case{"type 2.0", {{"type", 2.0}}, base()},
        Case{"type as text", {{"type", "2"}}, base()},
        Case{"instance true", {{"instance", true}}, base({{"flags", 1}})},
        Case{"instance as text", {{"instance", "true"}}, base()},
        Case{"instance 1", {{"instance", 1}}, base()},
        Case{"status display 0", {{"status_display_type", 0}}, base({{"status_display_type", 0}})},
        Case{"status display 2", {{"status_display_type", 2}}, base({{"status_display_type", 2}})},
        Case{"status display 3", {{"status_display_type", 3}}, base()},
        Case{"status display -1", {{"status_display_type", -1}}, base()},
        Case{"status display as text", {{"status_display_type", "1"}}, base()}),
    rpc_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Texts, NormalizeActivityCases,
    testing::Values(
        Case{"only spaces", {{"name", "   "}}, base()},
        Case{"not a string", {{"name", 5}, {"details", nullptr}}, base()},
        Case{"trimmed", {{"state", "  in a match \t\n"}}, base({{"state", "in a match"}})},
        Case{"unicode white space trimmed",
             {{"state", "\u3000\u00a0\u2028\u0085ranked\u2009\u202f\u205f"}},
             base({{"state", "ranked"}})},
        Case{"zero-width space is not white space", {{"state", "\u200bx"}}, base({{"state", "\u200bx"}})},
        Case{"cut to 128 characters", {{"name", repeat("a", 200)}}, base({{"name", repeat("a", 128)}})},
        Case{"limit counts characters, not bytes",
             {{"details", repeat("\U0001F600", 128)}},
             base({{"details", repeat("\U0001F600", 128)}})},
        Case{"cut keeps multi-byte characters whole",
             {{"details", repeat("\u00e9", 130)}},
             base({{"details", repeat("\u00e9", 128)}})},
        Case{"cut is not trimmed again",
             {{"name", repeat("a", 127) + " b"}},
             base({{"name", repeat("a", 127) + " "}})},
        Case{"assets",
             {{"assets",
               {{"large_image", repeat("i", 400)},
                {"small_image", " key "},
                {"large_text", "big"},
                {"small_text", repeat("t", 400)}}}},
             base({{"assets",
                    {{"large_image", repeat("i", 300)},
                     {"small_image", "key"},
                     {"large_text", "big"},
                     {"small_text", repeat("t", 128)}}}})},
        Case{"assets without a surviving key", {{"assets", {{"large_image", " "}}}}, base()},
        Case{"assets of the wrong type", {{"assets", "x"}}, base()}),
    rpc_test::case_name);

static constexpr double NOW_SECONDS = 1765000000; // a present-day time

INSTANTIATE_TEST_SUITE_P(
    Timestamps, NormalizeActivityCases,
    testing::Values(
        Case{"seconds become milliseconds",
             {{"timestamps", {{"start", 1765000000}}}},
             base({{"timestamps", {{"start", 1765000000000}}}})},
        Case{"milliseconds stay",
             {{"timestamps", {{"start", 1765000000123}, {"end", NOW_SECONDS}}}},
             base({{"timestamps", {{"start", 1765000000123}, {"end", 1765000000000}}}})},
        Case{"fractional seconds",
             {{"timestamps", {{"start", 1.5}}}},
             base({{"timestamps", {{"start", 1500}}}})},
        Case{"rounds to nearest",
             {{"timestamps", {{"start", 0.0004}}}},
             base({{"timestamps", {{"start", 0}}}})},
        Case{"half rounds away from zero",
             {{"timestamps", {{"start", 0.0005}}}},
             base({{"timestamps", {{"start", 1}}}})},
        Case{"largest whole number below 1e11 counts as seconds",
             {{"timestamps", {{"start", 99999999999}}}},
             base({{"timestamps", {{"start", 99999999999000}}}})},
        Case{"1e11 counts as milliseconds",
             {{"timestamps", {{"start", 100000000000}}}},
             base({{"timestamps", {{"start", 100000000000}}}})},
        Case{"saturates",
             {{"timestamps", {{"end", 1e30}}}},
             base({{"timestamps", {{"end", std::numeric_limits<std::uint64_t>::max()}}}})},
        Case{"zero and negative are dropped", {{"timestamps", {{"start", 0}, {"end", -5}}}}, base()},
        Case{"text is dropped", {{"timestamps", {{"start", "1765000000"}}}}, base()},
        Case{"empty timestamps", {{"timestamps", json::object()}}, base()}),
    rpc_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Party, NormalizeActivityCases,
    testing::Values(
        Case{"size", {{"party", {{"size", {2, 4}}}}}, base({{"party", {{"size", {2, 4}}}}})},
        Case{"empty party size", {{"party", {{"size", {0, 0}}}}}, base({{"party", {{"size", {0, 0}}}}})},
        Case{"current above maximum", {{"party", {{"size", {4, 2}}}}}, base()},
        Case{"maximum too large", {{"party", {{"size", {1, 1000000}}}}}, base()},
        Case{"largest maximum",
             {{"party", {{"size", {1, 999999}}}}},
             base({{"party", {{"size", {1, 999999}}}}})},
        Case{"one element", {{"party", {{"size", {1}}}}}, base()},
        Case{"three elements", {{"party", {{"size", {1, 2, 3}}}}}, base()},
        Case{"float element", {{"party", {{"size", {1.0, 2}}}}}, base()},
        Case{"negative element", {{"party", {{"size", {-1, 2}}}}}, base()},
        Case{"id and bad size",
             {{"party", {{"id", " lobby "}, {"size", "2/4"}}}},
             base({{"party", {{"id", "lobby"}}}})}),
    rpc_test::case_name);

static json button(std::string label, std::string url) {
    return {{"label", label}, {"url", url}};
}

static json with_buttons(std::vector<std::string> labels, std::vector<std::string> urls) {
    return base({{"buttons", labels}, {"metadata", {{"button_urls", urls}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, NormalizeActivityCases,
    testing::Values(Case{"at most two",
                         {{"buttons",
                           {button("A", "https://a.example/"), button("B", "https://b.example/"),
                            button("C", "https://c.example/")}}},
                         with_buttons({"A", "B"}, {"https://a.example/", "https://b.example/"})},
                    Case{"a failing first is not replaced by the third",
                         {{"buttons",
                           {button("A", "ftp://a.example/"), button("B", "http://b.example/x"),
                            button("C", "https://c.example/")}}},
                         with_buttons({"B"}, {"http://b.example/x"})},
                    Case{"only a valid third",
                         {{"buttons", {json::object(), "text", button("C", "https://c.example/")}}},
                         base()},
                    Case{"scheme and host are lower-cased and a bare host gains a path",
                         {{"buttons", {button(" Join ", "HTTPS://Play.EXAMPLE")}}},
                         with_buttons({"Join"}, {"https://play.example/"})},
                    Case{"label cut to 32",
                         {{"buttons", {button(repeat("l", 40), "https://a.example/")}}},
                         with_buttons({repeat("l", 32)}, {"https://a.example/"})},
                    Case{"mail link", {{"buttons", {button("M", "mailto:someone@example.com")}}}, base()},
                    Case{"relative path", {{"buttons", {button("R", "/join/123")}}}, base()},
                    Case{"empty label", {{"buttons", {button(" ", "https://a.example/")}}}, base()},
                    Case{"url not a string", {{"buttons", {{{"label", "A"}, {"url", 5}}}}}, base()},
                    Case{"url of 512 bytes",
                         {{"buttons", {button("A", "https://a.example/" + repeat("p", 512 - 18))}}},
                         with_buttons({"A"}, {"https://a.example/" + repeat("p", 512 - 18)})},
                    Case{"url of 513 bytes",
                         {{"buttons", {button("A", "https://a.example/" + repeat("p", 513 - 18))}}},
                         base()},
                    Case{"byte limit applies before trimming",
                         {{"buttons", {button("A", "https://a.example/" + repeat("p", 512 - 18) + " ")}}},
                         base()},
                    Case{"buttons not an array", {{"buttons", button("A", "https://a.example/")}}, base()}),
    rpc_test::case_name);
