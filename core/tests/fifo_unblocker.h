#pragma once

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

// Opens a FIFO's writing end when a reader still waits on it after 3 s, so that a read that blocks
// comes back (late, failing the test's time check) instead of hanging the test.
class FifoUnblocker {
  public:
    explicit FifoUnblocker(std::filesystem::path fifo)
        : m_thread([this, fifo = std::move(fifo)] {
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
              while (!m_done && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (m_done)
                  return;
              if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                  ::close(fd);
          }) {}
    ~FifoUnblocker() {
        m_done = true;
        m_thread.join();
    }

  private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
