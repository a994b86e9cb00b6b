/*
 * Keeps the session autostart entry. The path comes from the environment; enabling finds the
 * program path, escapes it into the Exec line and writes the file with POSIX calls, and disabling
 * unlinks the file. Nothing is kept between calls.
 */
#include "core/autostart.h"

#include "core/build_config.h"
#include "core/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick::core {

// Treats an empty variable like an unset one, so HOME="" falls through to the next choice.
static const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// stat follows symbolic links, so a link to a missing file reads as absent; any stat failure,
// permission denied included, reads as false.
static bool metadata_ok(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

static std::string system_text(int code) {
    return std::system_category().message(code);
}

bool autostart_supported() {
    return std::getenv("FLATPAK_ID") == nullptr && !metadata_ok("/.flatpak-info");
}

std::filesystem::path autostart_file() {
    std::filesystem::path dir;
    if (const char* xdg = non_empty_env("XDG_CONFIG_HOME"))
        dir = std::filesystem::path(xdg) / "autostart";
    else if (const char* home = non_empty_env("HOME"))
        dir = std::filesystem::path(home) / ".config" / "autostart";
    else
        dir = std::filesystem::path(".") / ".config" / "autostart";
    return dir / (std::string(build_config::app_id()) + ".desktop");
}

bool autostart_enabled() {
    return autostart_supported() && metadata_ok(autostart_file());
}

// The program path as one quoted argument of the Exec key. Inside double quotes the characters
// '"', '`', '$' and '\' take a backslash and '%' (a field code) is doubled; then the value as a
// whole is escaped like every string value of a desktop entry, which doubles each backslash
// again and writes line breaks and tabs as escapes, so readers get the path back unchanged.
static std::string exec_argument(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';

    // Example: the path /a/$x%y becomes "/a/\$x%%y" after the first pass and "/a/\\$x%%y" after
    // this one.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string desktop_entry(std::string_view program_path) {
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Tarnwick\n"
                       "Comment=Tarnwick Desktop\n"
                       "Exec={} --hidden\n"
                       "Icon={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       exec_argument(program_path), build_config::app_id());
}

static Result<std::string> program_path() {
    // A set APPIMAGE is used as it stands, without checking that the file exists.
    if (const char* appimage = non_empty_env("APPIMAGE"))
        return utf8_lossy(appimage);
    std::error_code error;
    // /proc/self/exe links to the running executable; a read error or an empty result gives one
    // generic message.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty())
        return make_error("couldn't find the program");
    return utf8_lossy(exe.native());
}

static Result<void> write_entry(const std::filesystem::path& file, std::string_view text) {
    // O_TRUNC rewrites an existing entry in place; the mode 0666 is narrowed by the process umask.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return make_error("{}", system_text(errno));
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A write interrupted by a signal is retried, and a short write loops on the remaining
        // bytes.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int saved = errno;
            ::close(fd);
            return make_error("{}", system_text(saved));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        return make_error("{}", system_text(errno));
    return {};
}

Result<void> set_autostart(AutostartSwitch state) {
    if (!autostart_supported())
        return make_error("This install can't start with the system; use the system's own startup settings");
    std::filesystem::path file = autostart_file();
    switch (state) {
    case AutostartSwitch::Off:
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return make_error("{}", system_text(errno));
        return {};
    case AutostartSwitch::On: {
        // The program path is found before the directory is made, so a failure here leaves the
        // file system untouched.
        std::string program = TRY(program_path());
        std::error_code error;
        // create_directories does not fail when the directory already exists, so only a real
        // failure reaches the error.
        std::filesystem::create_directories(file.parent_path(), error);
        if (error)
            return make_error("{}", error.message());
        return write_entry(file, desktop_entry(program));
    }
    }
    std::unreachable();
}

} // namespace tarnwick::core
