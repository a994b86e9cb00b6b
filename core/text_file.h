#pragma once

#include "core/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// The whole file as bytes; a directory or an unreadable file is an error.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file when it is a regular file (symbolic links followed) of at most `max_bytes`
// bytes. Anything else (a directory, a FIFO, a device, a larger file) is an error, found without
// blocking or reading past the cap.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file when it can be read and is well-formed UTF-8, else nothing.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates the file (mode 0666 as reduced by the umask) and writes `bytes` to it.
Result<> write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, going on after short or interrupted writes. False, with errno
// set, at the first failure; what was written stays.
bool write_all(int fd, std::string_view bytes);

} // namespace tarnwick::core
