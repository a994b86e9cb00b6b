#include "core/update/install.h"

#include "core/text_file.h"
#include "core/unique_fd.h"
#include "core/update/os_error.h"
#include "core/update/plain_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnwick::core::update {

static constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        // Only the standard streams: an inherited listening socket would keep the
        // single-instance port from the new copy for as long as it runs.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_init(&attributes);
        // Signals as a fresh process has them, whatever this thread blocks or ignores.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Runs `arguments[0]` from the search path and waits for it; true for a normal exit with 0.
Result<bool> run_and_wait(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    SpawnSetup setup;
    pid_t child = 0;
    if (int error = ::posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ))
        return std::unexpected(os_error(error));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<> run_package_manager(std::vector<std::string> arguments) {
    if (TRY(run_and_wait(std::move(arguments))))
        return {};
    return make_error(
        "The update wasn't installed (the password prompt was cancelled or the package manager failed)");
}

// Copies `from` to `to` (created or emptied), makes it 0755 and flushes it to the disk; returns
// it still open, so that the caller can tell it is still what the path names.
Result<UniqueFd> copy_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd source = TRY(open_plain_file(from, O_RDONLY));
    UniqueFd target = TRY(open_plain_file(to, O_WRONLY | O_CREAT | O_TRUNC));
    std::vector<char> buffer(COPY_BUFFER_SIZE);
    for (;;) {
        ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(os_error(errno));
        if (got == 0)
            break;
        if (!write_all(target.get(), {buffer.data(), static_cast<std::size_t>(got)}))
            return std::unexpected(os_error(errno));
    }
    if (::fchmod(target.get(), 0755) < 0)
        return std::unexpected(os_error(errno));
    // Without this a crash or power loss after the rename could leave an empty or torn AppImage.
    int synced;
    do
        synced = ::fsync(target.get());
    while (synced < 0 && errno == EINTR);
    if (synced < 0)
        return std::unexpected(os_error(errno));
    return target;
}

Result<> install_appimage(const std::filesystem::path& package) {
    auto target = appimage_path();
    if (!target)
        return make_error("Not running from an AppImage");
    std::filesystem::path temporary = *target;
    temporary.replace_extension("new");
    UniqueFd copy = TRY(copy_flushed(package, temporary));
    // The rename moves the copy just written, never something put in its place since.
    if (!is_same_file(copy.get(), temporary))
        return make_error("{} was replaced while it was written", temporary.string());
    if (copy.close() < 0 || ::rename(temporary.c_str(), target->c_str()) < 0)
        return std::unexpected(os_error(errno));
    return {};
}

} // namespace

Result<> install_update(PackageKind kind, const std::filesystem::path& package) {
    switch (kind) {
    case PackageKind::AppImage:
        return install_appimage(package);
    case PackageKind::Deb:
        return run_package_manager({"pkexec", "dpkg", "-i", package.string()});
    case PackageKind::Rpm:
        return run_package_manager({"pkexec", "rpm", "-U", "--replacepkgs", package.string()});
    case PackageKind::Flatpak:
    case PackageKind::Tar:
        return make_error("This copy of Tarnwick is updated by downloading the new version");
    }
    std::unreachable();
}

Result<> start_new_copy(const std::filesystem::path& program) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("TARNWICK_RESTARTED="))
            variables.emplace_back(*entry);
    }
    variables.emplace_back("TARNWICK_RESTARTED=1");
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    SpawnSetup setup;
    pid_t child = 0;
    if (int error = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argv, envp.data()))
        return std::unexpected(os_error(error));
    return {};
}

std::filesystem::path restart_program() {
    if (auto appimage = appimage_path())
        return *appimage;
    return running_executable();
}

Result<> install_update_and_restart(const std::filesystem::path& package,
                                    const std::function<void()>& save_state) {
    TRY(install_update(package_kind(), package));
    if (auto program = restart_program(); !program.empty())
        (void)start_new_copy(program);
    if (save_state)
        save_state();
    return {};
}

} // namespace tarnwick::core::update
