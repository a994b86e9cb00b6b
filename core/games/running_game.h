#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::core::games {

// One detected game, as the scan reports it to the main thread.
struct RunningGame {
    std::string id;
    std::string name;
    std::optional<std::string> icon_hash;
    std::uint64_t started_at = 0; // milliseconds since the Unix epoch, when first matched
    std::uint32_t pid = 0;
};

} // namespace tarnwick::core::games
