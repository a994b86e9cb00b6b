#pragma once

#include "core/error.h"
#include "core/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>

// The updates folder's files, opened so that nothing planted at their paths can redirect or block
// the updater.
namespace tarnwick::core::update {

// Opens `path` with `flags` (O_CREAT takes `mode`), and only as a regular file: a symbolic link
// is not followed, a FIFO or a device never blocks the call, and anything but a regular file is
// the error "<path> is not a regular file". Other failures give the system's error text.
Result<UniqueFd> open_plain_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// The length of the regular file at `path`; none when nothing is there. Anything else there (a
// link, a FIFO, a folder) is the error of open_plain_file.
Result<std::optional<std::uint64_t>> plain_file_size(const std::filesystem::path& path);

// Whether `path` names, without following a link, the very file open at `fd`.
bool is_same_file(int fd, const std::filesystem::path& path);

} // namespace tarnwick::core::update
