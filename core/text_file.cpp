#include "core/text_file.h"

#include "core/unique_fd.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnwick::core {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO; // nothing moves: give up rather than spin
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Reads `fd` to its end; more than `max_bytes` is an error. Stops one byte past the cap, so a file
// that grows while it is read cannot make it read on.
static Result<std::string> read_to_end(int fd, const std::filesystem::path& path, std::size_t max_bytes,
                                       std::size_t expected_size = 0) {
    std::string bytes;
    bytes.reserve(std::min(expected_size, max_bytes));
    char buffer[65536];
    while (bytes.size() <= max_bytes) {
        std::size_t room = max_bytes - bytes.size();
        ssize_t got = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
        if (got == 0)
            return bytes;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return make_error("{} is larger than {} bytes", path.string(), max_bytes);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return make_error("cannot open {}: {}", path.string(), std::strerror(errno));
    return read_to_end(fd.get(), path, std::string().max_size() - 1);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return make_error("cannot open {}: {}", path.string(), std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return make_error("{} is not a regular file", path.string());
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return make_error("{} is larger than {} bytes", path.string(), max_bytes);
    return read_to_end(fd.get(), path, max_bytes, static_cast<std::size_t>(info.st_size));
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes || !is_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        return make_error("cannot create {}: {}", path.string(), std::strerror(errno));
    if (!write_all(fd.get(), bytes))
        return make_error("cannot write {}: {}", path.string(), std::strerror(errno));
    if (fd.close() != 0)
        return make_error("cannot write {}: {}", path.string(), std::strerror(errno));
    return {};
}

} // namespace tarnwick::core
