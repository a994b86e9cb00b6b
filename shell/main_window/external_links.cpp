#include "shell/main_window/external_links.h"

#include "core/log.h"
#include "core/routes.h"
#include "core/worker.h"

#include <condition_variable>
#include <deque>
#include <glib.h>
#include <mutex>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

static void spawn_opener(const std::string& url) {
    // An argument vector, never a shell; GLib's intermediate child leaves nothing to reap.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                             G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &error))
        TW_WARN(LOG_TARGET, "couldn't open {}: {}", url, error->message);
}

namespace {

// Starting a program from a process this size takes a while (it forks all of it), so the opener
// starts on a thread of its own, never on the main thread. A few may wait; more are dropped.
class OpenerQueue {
  public:
    static constexpr std::size_t MAX_WAITING = 8;

    static OpenerQueue& instance() {
        static OpenerQueue queue;
        return queue;
    }

    void push(std::string url) {
        {
            std::lock_guard lock(m_mutex);
            if (!start_worker())
                return;
            if (m_waiting.size() >= MAX_WAITING) {
                TW_WARN(LOG_TARGET, "couldn't open {}: too many links at once", url);
                return;
            }
            m_waiting.push_back(std::move(url));
        }
        m_wake.notify_one();
    }

  private:
    // Under the lock.
    bool start_worker() {
        if (m_worker.running())
            return true;
        auto worker = core::Worker::start("url-opener", [this](std::stop_token stop) { run(stop); });
        if (!worker) {
            TW_WARN(LOG_TARGET, "couldn't open links: {}", worker.error().message);
            return false;
        }
        m_worker = std::move(*worker);
        return true;
    }

    void run(std::stop_token stop) {
        for (;;) {
            std::string url;
            {
                std::unique_lock lock(m_mutex);
                if (!m_wake.wait(lock, stop, [&] { return !m_waiting.empty(); }))
                    return;
                url = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
            spawn_opener(url);
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::string> m_waiting;
    core::Worker m_worker; // last: it stops before the queue it reads goes
};

} // namespace

void open_external(const std::string& text) {
    // The opener gets the URL that was checked, as it serialises, never the page's text.
    if (auto url = core::external_url(text))
        OpenerQueue::instance().push(std::move(*url));
}

} // namespace tarnwick::shell
