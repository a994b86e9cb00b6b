#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::core {

// Takes secrets out of a log line or a report text, word by word (words are split at Unicode
// white space, which is kept exactly): token-shaped words become "[redacted-token]", e-mail
// addresses "[email]", and words such as "password=x" keep their part before the first "=" and
// end in "=[redacted]". Then every occurrence of $HOME (when longer than one byte) becomes "~".
// Pure but for reading HOME; safe on any thread. Runs on every logged line, so it is one pass
// with no allocation beyond the result.
std::string redact(std::string_view text);

// "1970-01-01T00:00:00Z": whole seconds in UTC; a time before the epoch counts as the epoch.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

} // namespace tarnwick::core
