/*
 * Opens and inspects files in the updates folder without following links or blocking, and turns
 * anything but a regular file into one error that names the path.
 */
#include "core/update/plain_file.h"

#include "core/update/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick::core::update {

static Error not_regular(const std::filesystem::path& path) {
    return Error{fmt::format("{} is not a regular file", path.string())};
}

Result<UniqueFd> open_plain_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NOFOLLOW fails on a link at the last component, O_NONBLOCK makes a FIFO open return at
    // once, O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of spawned children.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat info;
    if (!fd) {
        // Saved first, because lstat may overwrite errno.
        int error = errno;
        // A link gives ELOOP and a FIFO without a reader ENXIO: name what is in the way instead.
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return std::unexpected(not_regular(path));
        return std::unexpected(os_error(error));
    }
    // A read-only FIFO, a device or a folder can open without error, so the opened file is checked
    // too.
    if (::fstat(fd.get(), &info) < 0)
        return std::unexpected(os_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_regular(path));
    return fd;
}

Result<std::optional<std::uint64_t>> plain_file_size(const std::filesystem::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(os_error(errno));
    }
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_regular(path));
    return static_cast<std::uint64_t>(info.st_size);
}

bool is_same_file(int fd, const std::filesystem::path& path) {
    struct stat open_file, named;
    // Device and inode identify the file; lstat means a link at the path never matches, and any
    // failing call gives false.
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

} // namespace tarnwick::core::update
