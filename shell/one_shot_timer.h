#pragma once

#include <functional>
#include <glib.h>
#include <utility>

namespace tarnwick::shell {

// A timer on the default main context that fires once. Stopped, started again or destroyed, it
// removes its source, so it never fires into a freed owner. Main thread only.
class OneShotTimer {
  public:
    OneShotTimer() = default;
    ~OneShotTimer() { stop(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Runs `fire` after `ms`, in place of what was pending.
    void start(guint ms, std::function<void()> fire) {
        stop();
        m_fire = std::move(fire);
        m_source = g_timeout_add(ms, on_timeout, this);
    }
    void stop() {
        if (m_source)
            g_source_remove(std::exchange(m_source, 0));
    }
    bool pending() const { return m_source != 0; }

  private:
    // `fire` may start the timer again, or end its owner.
    static gboolean on_timeout(gpointer data) {
        auto* timer = static_cast<OneShotTimer*>(data);
        timer->m_source = 0;
        auto fire = std::exchange(timer->m_fire, nullptr);
        fire();
        return G_SOURCE_REMOVE;
    }

    guint m_source = 0;
    std::function<void()> m_fire;
};

} // namespace tarnwick::shell
