#include "core/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick::core {

static thread_local std::string t_thread_name;

static bool is_main_thread() {
    return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

std::string_view current_thread_name() {
    if (t_thread_name.empty() && is_main_thread())
        return "main";
    return t_thread_name;
}

void set_current_thread_name(std::string name) {
    t_thread_name = std::move(name);
    if (!t_thread_name.empty())
        ::pthread_setname_np(::pthread_self(), t_thread_name.substr(0, 15).c_str());
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            set_current_thread_name(std::move(name));
            body();
        });
    } catch (const std::system_error& error) {
        return make_error("cannot start thread: {}", error.what());
    }
}

} // namespace tarnwick::core
