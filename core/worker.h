#pragma once

#include "core/error.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace tarnwick::core {

// A named background thread owned by the feature that starts it. Dropping the worker asks it to
// stop and waits for it, so a worker never outlives its owner; the body must therefore watch its
// stop token wherever it may block for long.
class Worker {
  public:
    using Body = std::function<void(std::stop_token)>;

    // Fails, instead of throwing, when the system can't start another thread.
    static Result<Worker> start(std::string name, Body body);

    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    ~Worker() { stop(); }

    // True from the start until the body has returned.
    bool running() const;
    void request_stop() { m_thread.request_stop(); }
    // Asks the body to stop and waits for it; does nothing for a worker that never started.
    void stop();

  private:
    std::jthread m_thread;
    std::shared_ptr<std::atomic<bool>> m_done;
};

// Sleeps for `interval` or until `stop` is requested, in one wait (no wake-ups on the way); a
// spurious wake-up sleeps on. False when it ended on a stop.
bool sleep_for(std::chrono::milliseconds interval, std::stop_token stop);

} // namespace tarnwick::core
