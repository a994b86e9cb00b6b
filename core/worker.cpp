/*
 * Runs a body on a named std::jthread and keeps a shared flag that the thread sets once the body
 * returns, so running() can be read from any owner. Replacing or stopping a worker asks its thread
 * to stop and joins it. sleep_for waits on its stop token instead of polling.
 */
#include "core/worker.h"

#include "core/thread.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>

namespace tarnwick::core {

Result<Worker> Worker::start(std::string name, Body body) {
    Worker worker;
    // The flag is shared with the thread's lambda, so it stays valid while the Worker that owns it
    // is moved.
    worker.m_done = std::make_shared<std::atomic<bool>>(false);
    try {
        worker.m_thread = std::jthread([name = std::move(name), body = std::move(body),
                                        done = worker.m_done](std::stop_token stop) mutable {
            set_current_thread_name(std::move(name));
            body(std::move(stop));
            done->store(true);
        });
    } catch (const std::system_error& error) {
        return make_error("cannot start thread: {}", error.what());
    }
    return worker;
}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        stop();
        m_thread = std::move(other.m_thread);
        m_done = std::move(other.m_done);
    }
    return *this;
}

bool Worker::running() const {
    // A default-constructed worker has no flag and reports false.
    return m_done && !m_done->load();
}

void Worker::stop() {
    if (!m_thread.joinable())
        return;
    m_thread.request_stop();
    m_thread.join();
}

bool sleep_for(std::chrono::milliseconds interval, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the timeout or a stop request ends the wait.
    woken.wait_for(lock, stop, interval, [] { return false; });
    return !stop.stop_requested();
}

} // namespace tarnwick::core
