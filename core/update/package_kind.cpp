/*
 * Works out how the running copy was installed, and maps each kind to its key and to whether it
 * installs itself. package_kind(inputs) checks in a fixed order (Flatpak, AppImage, then deb or
 * rpm for an executable under /usr or /opt) and falls back to Tar. Every file probe goes through
 * `root`. The no-argument overloads bind the probes to the real environment and /proc/self/exe.
 */
#include "core/update/package_kind.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace tarnwick::core::update {

std::string_view package_key(PackageKind kind) {
    switch (kind) {
    case PackageKind::AppImage:
        return "appimage";
    case PackageKind::Deb:
        return "deb";
    case PackageKind::Rpm:
        return "rpm";
    case PackageKind::Flatpak:
        return "flatpak";
    case PackageKind::Tar:
        return "tar";
    }
    std::unreachable();
}

bool installs_itself(PackageKind kind) {
    switch (kind) {
    case PackageKind::AppImage:
    case PackageKind::Deb:
    case PackageKind::Rpm:
        return true;
    case PackageKind::Flatpak:
    case PackageKind::Tar:
        return false;
    }
    std::unreachable();
}

// The path's metadata can be read: a directory counts, a missing or unreachable path does not.
static bool exists(const std::filesystem::path& root, std::string_view absolute) {
    struct stat info;
    // The leading "/" is dropped because appending an absolute path replaces the left side: root
    // "/tmp/r" and "/usr/bin/rpm" give "/tmp/r/usr/bin/rpm", not "/usr/bin/rpm".
    return ::stat((root / absolute.substr(1)).c_str(), &info) == 0;
}

// Compared by components, so /usr/local/bin is under /usr and /usr2 is not.
static bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // The four-iterator mismatch stops at the shorter range, so the folder matches only when all
    // its components were consumed: "/usr" is "/", "usr"; "/usr2/bin" differs at the second, and
    // "/" alone runs out first.
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

PackageKind package_kind(const PackageKindInputs& inputs) {
    auto env = [&](const char* name) { return inputs.env ? inputs.env(name) : std::nullopt; };
    // A set FLATPAK_ID counts even when empty, unlike APPIMAGE below; Flatpak is checked first, so
    // it wins even when APPIMAGE is also set.
    if (env("FLATPAK_ID") || exists(inputs.root, "/.flatpak-info"))
        return PackageKind::Flatpak;
    if (appimage_path(env("APPIMAGE")))
        return PackageKind::AppImage;
    std::filesystem::path executable = inputs.executable ? inputs.executable() : std::filesystem::path();
    if (executable.is_absolute() && (lies_under(executable, "/usr") || lies_under(executable, "/opt"))) {
        // The dpkg list comes before rpm, so a system with both gives Deb.
        if (exists(inputs.root, "/var/lib/dpkg/info/tarnwick-native.list"))
            return PackageKind::Deb;
        if (exists(inputs.root, "/usr/bin/rpm"))
            return PackageKind::Rpm;
    }
    return PackageKind::Tar;
}

PackageKind package_kind() {
    PackageKindInputs inputs;
    inputs.env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    inputs.executable = [] { return running_executable(); };
    return package_kind(inputs);
}

std::optional<std::filesystem::path> appimage_path(const std::optional<std::string>& variable) {
    if (!variable || variable->empty())
        return std::nullopt;
    return std::filesystem::path(*variable);
}

std::optional<std::filesystem::path> appimage_path() {
    const char* value = std::getenv("APPIMAGE");
    return appimage_path(value ? std::optional<std::string>(value) : std::nullopt);
}

std::filesystem::path running_executable(const std::filesystem::path& proc_exe) {
    std::error_code error;
    // Failures go to `error` instead of throwing; any of them gives the empty path.
    std::filesystem::path path = std::filesystem::read_symlink(proc_exe, error);
    if (error)
        return {};
    static constexpr std::string_view DELETED = " (deleted)";
    const std::string& text = path.native();
    // The suffix is kept when the reported path itself exists, so a file really named that way is
    // left as it is.
    if (text.ends_with(DELETED) && !std::filesystem::exists(path, error)) {
        std::filesystem::path replaced = text.substr(0, text.size() - DELETED.size());
        if (std::filesystem::exists(replaced, error))
            return replaced;
    }
    return path;
}

} // namespace tarnwick::core::update
