#include "core/redact.h"
#include "core/tests/scoped_env.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;
using namespace std::chrono;

namespace {

// 60 bytes: letters and digits with exactly two dots.
const std::string k_token = "eyJhbGciOiJIUzI1NiJ9a." + std::string(20, 'b') + ".c_d-" + std::string(13, 'e');
const std::string k_token_49 = "aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb.cccccc_";

struct RedactCase {
    const char* name;
    std::string input;
    std::string expected;
};

class Redact : public testing::TestWithParam<RedactCase> {};

TEST_P(Redact, ReplacesByTheFirstRuleThatApplies) {
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    EXPECT_EQ(redact(GetParam().input), GetParam().expected);
}

const RedactCase k_cases[] = {
    {"empty", "", ""},
    {"plain_text_unchanged", "nothing to see here: 42 items", "nothing to see here: 42 items"},
    {"token", "auth " + k_token + " ok", "auth [redacted-token] ok"},
    {"token_with_third_dot_stays", k_token + ".x", k_token + ".x"},
    {"token_of_49_bytes_stays", k_token_49, k_token_49},
    {"token_of_50_bytes", k_token_49 + "x", "[redacted-token]"},
    {"token_with_other_character_stays", k_token + "/", k_token + "/"},
    {"token_inside_assignment", "token=" + k_token, "token=[redacted]"},
    {"email", "mail bob@example.com now", "mail [email] now"},
    {"email_last_at_counts", "a.b@c@localhost", "a.b@c@localhost"},
    {"email_dot_after_last_at", "x@y@mail.example", "[email]"},
    {"at_without_dot_after", "user@host", "user@host"},
    {"email_before_secret", "password=bob@example.com", "[email]"},
    {"secret_keeps_prefix", "password=hunter2", "password=[redacted]"},
    {"secret_any_case", "X-Api_Key=abc=def", "X-Api_Key=[redacted]"},
    {"secret_keyword_after_equals", "q=mytoken", "q=[redacted]"},
    {"secret_all_keywords",
     "Token=1 PASSWORD=2 mysecret=3 Authorization=4 cookie=5 ticket=6 apikey=7 api_key=8",
     "Token=[redacted] PASSWORD=[redacted] mysecret=[redacted] Authorization=[redacted] cookie=[redacted] "
     "ticket=[redacted] apikey=[redacted] api_key=[redacted]"},
    {"keyword_without_equals_stays", "Authorization: Bearer abc", "Authorization: Bearer abc"},
    {"equals_without_keyword_stays", "level=debug", "level=debug"},
    {"whitespace_kept_exactly", "a\t\tpassword=x  b\r\n", "a\t\tpassword=[redacted]  b\r\n"},
    {"leading_and_trailing_space", "  x@y.z  ", "  [email]  "},
    {"unicode_spaces_split_words", "a\xC2\xA0x@y.z\xE2\x80\x83token=1\xE3\x80\x80z\xE2\x80\xA8q@w.e\xC2\x85",
     "a\xC2\xA0[email]\xE2\x80\x83token=[redacted]\xE3\x80\x80z\xE2\x80\xA8[email]\xC2\x85"},
    {"other_unicode_is_part_of_word", "caf\xC3\xA9@b\xC3\xA4r.de \xE2\x80\x8Bpassword=1",
     "[email] \xE2\x80\x8Bpassword=[redacted]"},
    {"non_ascii_breaks_token", k_token + "\xC3\xA9", k_token + "\xC3\xA9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Redact, testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HomeCase {
    const char* name;
    std::optional<std::string> home;
    std::string input;
    std::string expected;
};

class RedactHome : public testing::TestWithParam<HomeCase> {};

TEST_P(RedactHome, ReplacesTheHomePath) {
    ScopedEnv env;
    env.set("HOME", GetParam().home);
    EXPECT_EQ(redact(GetParam().input), GetParam().expected);
}

const HomeCase k_home_cases[] = {
    {"unset", std::nullopt, "/home/ann/x", "/home/ann/x"},
    {"empty", "", "/home/ann/x", "/home/ann/x"},
    {"root_is_one_byte", "/", "/home/ann/x", "/home/ann/x"},
    {"every_occurrence", "/home/ann", "open /home/ann/a.txt and /home/ann", "open ~/a.txt and ~"},
    {"prefix_of_longer_name", "/home/ann", "/home/anna/x", "~a/x"},
    {"inside_a_word", "/home/ann", "file:///home/ann/x", "file://~/x"},
    {"no_overlap", "aa", "aaaaa", "~~a"},
    {"after_word_rules", "/home/ann", "/home/ann/password=/home/ann", "~/password=[redacted]"},
    {"replacements_are_searched_too", "redacted", "pass_token=1", "pass_token=[~]"},
    {"invalid_utf8_home_as_replacement_char", "/h\xff", "/h\xEF\xBF\xBD/x /h\xff", "~/x /h\xff"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RedactHome, testing::ValuesIn(k_home_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StampCase {
    const char* name;
    system_clock::time_point time;
    const char* expected;
};

class UtcTimestamp : public testing::TestWithParam<StampCase> {};

TEST_P(UtcTimestamp, FormatsWholeSecondsInUtc) {
    EXPECT_EQ(utc_timestamp(GetParam().time), GetParam().expected);
}

system_clock::time_point at(seconds s) {
    return system_clock::time_point(s);
}

const StampCase k_stamps[] = {
    {"epoch", at(0s), "1970-01-01T00:00:00Z"},
    {"before_epoch_is_epoch", at(-86400s * 400), "1970-01-01T00:00:00Z"},
    {"fraction_before_epoch", system_clock::time_point(-500ms), "1970-01-01T00:00:00Z"},
    {"leap_day_2000", at(951782400s), "2000-02-29T00:00:00Z"},
    {"end_of_leap_year", at(978307199s), "2000-12-31T23:59:59Z"},
    {"fraction_dropped", system_clock::time_point(1700000000s + 999ms), "2023-11-14T22:13:20Z"},
    {"march_first_2100", at(4107542400s), "2100-03-01T00:00:00Z"},
    {"february_end_non_leap_2100", at(4107542399s), "2100-02-28T23:59:59Z"},
    {"latest_representable", system_clock::time_point::max(), "2262-04-11T23:47:16Z"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UtcTimestamp, testing::ValuesIn(k_stamps),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
