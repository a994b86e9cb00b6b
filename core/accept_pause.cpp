/*
 * Tells a listener's accept errors that pass once something is freed apart from other errors, and
 * limits its warning about them to one per interval.
 */
#include "core/accept_pause.h"

#include "core/log.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::core {

static constexpr std::chrono::minutes NOTICE_INTERVAL{1};

bool is_exhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

ExhaustionNotice::ExhaustionNotice(std::string target, std::string listener)
    : m_target(std::move(target)), m_listener(std::move(listener)) {}

void ExhaustionNotice::note(int error) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        // The first call always logs because m_logged starts false; after that the interval is
        // measured from the last warning actually logged.
        if (m_logged && now - m_last < NOTICE_INTERVAL)
            return;
        m_logged = true;
        m_last = now;
    }
    TW_WARN(m_target, "{} cannot accept, waiting: {}", m_listener, std::strerror(error));
}

} // namespace tarnwick::core
