#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `limit` characters (code points) of UTF-8 text; the whole text when it is shorter.
// A cut never splits a character.
std::string_view cut_characters(std::string_view text, std::size_t limit);

} // namespace tarnwick::core
