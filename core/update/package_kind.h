#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the running copy was installed, which decides the package it updates from and whether it
// installs that package itself.
namespace tarnwick::core::update {

enum class PackageKind { AppImage, Deb, Rpm, Flatpak, Tar };

// The package's key under "linux" -> "x64" in the update information: "appimage", "deb", ...
std::string_view package_key(PackageKind kind);

// True for the kinds that install their package in place (AppImage, deb, rpm); Flatpak and tar
// copies are only told about a new version.
bool installs_itself(PackageKind kind);

// What the detection looks at. The defaults are the running system's; tests point them at a
// temporary root and an environment of their own.
struct PackageKindInputs {
    // Prefix of "/.flatpak-info", "/var/lib/dpkg/info/tarnwick-native.list" and "/usr/bin/rpm".
    std::filesystem::path root = "/";
    // Reads one environment variable; nothing when unset.
    std::function<std::optional<std::string>(const char* name)> env;
    // The running executable's path; empty when unknown.
    std::function<std::filesystem::path()> executable;
};

// The kind of the running copy. Reads every input anew at each call; any thread.
PackageKind package_kind();
PackageKind package_kind(const PackageKindInputs& inputs);

// The running AppImage, as the variable APPIMAGE names it; none when it is unset or empty (an
// empty path names no file, and used as one it would land in the working folder).
std::optional<std::filesystem::path> appimage_path(const std::optional<std::string>& variable);
std::optional<std::filesystem::path> appimage_path();

// The running executable's path as the system reports it now, read from `proc_exe` (a
// /proc/PID/exe link); empty when unreadable. When a package upgrade has replaced the file the
// link names it with " (deleted)" appended: the suffix is dropped when the path without it
// exists, so a restart starts the new file.
std::filesystem::path running_executable(const std::filesystem::path& proc_exe = "/proc/self/exe");

} // namespace tarnwick::core::update
