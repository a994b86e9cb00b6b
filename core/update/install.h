#pragma once

#include "core/error.h"
#include "core/update/package_kind.h"

#include <filesystem>
#include <functional>

// Installing a verified package for the running copy's kind, and restarting into the new copy.
namespace tarnwick::core::update {

// AppImage: copies the package next to the file named by APPIMAGE (its extension replaced by
// "new"), flushes it to the disk, makes it 0755 and renames it over that file. deb and rpm: runs
// "pkexec" from the search path with "dpkg -i" or "rpm -U --replacepkgs" and the package, with
// this process's standard streams and environment, and waits for it (and its password prompt).
// Flatpak and tar copies are not updated in place. Blocks; the error's message is user-readable.
Result<> install_update(PackageKind kind, const std::filesystem::path& package);

// Starts `program` with no arguments and this process's environment plus TARNWICK_RESTARTED=1,
// inheriting only the standard streams, and does not wait for it.
Result<> start_new_copy(const std::filesystem::path& program);

// The program a restart starts: the AppImage just replaced when APPIMAGE names one, else the running
// executable; empty when neither is known.
std::filesystem::path restart_program();

// Main thread. Detects the kind anew and installs the package; on failure returns the error and
// changes nothing else. On success starts the new copy (a failure to start it is ignored), calls
// `save_state` (the window geometry and the settings), and returns: the caller then ends the event
// loop, and the new copy takes the single-instance port once this one has let it go.
Result<> install_update_and_restart(const std::filesystem::path& package,
                                    const std::function<void()>& save_state);

} // namespace tarnwick::core::update
