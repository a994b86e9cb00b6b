#include "core/text_file.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include "core/utf8.h"

namespace tarnwick::core {

namespace {

// Closes the descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now, so that a failing close (a full disk on some file systems) is seen.
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd;
};

} // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return make_error("cannot open {}: {}", path.string(), std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0)
            return bytes;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error("cannot read {}: {}", path.string(), std::strerror(errno));
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes || !is_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return make_error("cannot create {}: {}", path.string(), std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return make_error("cannot write {}: {}", path.string(), std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    if (fd.close() != 0)
        return make_error("cannot write {}: {}", path.string(), std::strerror(errno));
    return {};
}

} // namespace tarnwick::core
