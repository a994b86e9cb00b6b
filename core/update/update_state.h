#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

// The steps of an update check, as the update threads report them to the main thread.
namespace tarnwick::core::update {

struct Checking {};
struct UpToDate {};
struct Downloading {
    std::string version;
    std::string notes;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool interactive = false;
};
struct Ready {
    std::string version;
    std::filesystem::path path;
    std::string notes;
    bool interactive = false;
};
struct Available {
    std::string version;
    std::string url;
    std::string notes;
};
struct Failed {
    std::string error;
};

using UpdateState = std::variant<Checking, UpToDate, Downloading, Ready, Available, Failed>;

} // namespace tarnwick::core::update
