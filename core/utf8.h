#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without the code points of the Unicode White_Space property at its end, or at either
// end. A malformed sequence counts as text, not as space.
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The first `limit` code points of UTF-8 `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t limit);

} // namespace tarnwick::core
