#include "core/text_file.h"

#include "core/unique_fd.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnwick::core {

Result<> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error("cannot send: {}", std::strerror(errno));
        if (n == 0)
            return make_error("cannot send: nothing was written");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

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

Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes, Oversize oversize) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for ever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return make_error("cannot open {}: {}", path.string(), std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) < 0)
        return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return make_error("cannot read {}: not a regular file", path.string());
    auto size = static_cast<size_t>(info.st_size);
    if (size > max_bytes && oversize == Oversize::Fail)
        return make_error("cannot read {}: larger than {} bytes", path.string(), max_bytes);
    if (size > max_bytes && ::lseek(fd.get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0)
        return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
    // The size may change while reading: never take more than the cap, whatever the file does.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        size_t want = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
        ssize_t got = ::read(fd.get(), buffer, want);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
        }
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > max_bytes)
            break;
    }
    if (bytes.size() <= max_bytes)
        return bytes;
    if (oversize == Oversize::Fail)
        return make_error("cannot read {}: larger than {} bytes", path.string(), max_bytes);
    return bytes.substr(bytes.size() - max_bytes);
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
