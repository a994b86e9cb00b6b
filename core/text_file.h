#pragma once

#include "core/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// Far above any file the program reads whole (settings, reports, markers, caches).
inline constexpr size_t MAX_FILE_BYTES = 1 << 20;

enum class Oversize { Fail, KeepTail };

// The whole file as bytes. Only a regular file is read (a FIFO, a device or a directory is an
// error, and opening one never blocks), and only up to `max_bytes`: a larger file is an error,
// or with KeepTail its last `max_bytes` bytes.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = MAX_FILE_BYTES,
                              Oversize oversize = Oversize::Fail);

// The whole file when read_file can read it and it is well-formed UTF-8, else nothing.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates the file (mode 0666 as reduced by the umask) and writes `bytes` to it.
Result<> write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, going on after short or interrupted writes. False, with errno
// set, at the first failure; what was written stays.
bool write_all(int fd, std::string_view bytes);

// The same for a socket, without SIGPIPE when the peer has gone.
Result<> send_all(int fd, std::string_view bytes);

} // namespace tarnwick::core
