#include "core/utf8.h"

#include <gtest/gtest.h>
#include <string_view>
#include <utility>

using namespace tarnwick::core;

TEST(TrimWhiteSpace, TrimsBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  Editor \t", "Editor"}, {"\u00a0\u3000Doc\u2003", "Doc"}, {"a \u2028 b", "a \u2028 b"},
        {" \n\r\v\f ", ""},        {"caf\u00e9", "caf\u00e9"},       {"\xff ", "\xff"},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trim_white_space(text), trimmed) << text;
    EXPECT_EQ(trim_end_white_space("\u3000 a \u2003"), "\u3000 a");
}
