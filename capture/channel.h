#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::capture {

// A bounded queue between threads with a sending and a receiving end. Sending never waits: a full
// queue refuses the value. The queue closes for the receiver once every sending end is gone and
// what was queued has been taken, and for the senders once the receiving end is gone.
//
//   auto [sender, receiver] = make_channel<FrameMessage>(48);
template <typename T> class Sender;
template <typename T> class Receiver;

enum class SendResult { Sent, Full, Closed };
enum class RecvError { Timeout, Closed };

namespace detail {

template <typename T> struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable readable;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template <typename T> class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) { add_sender(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // Never waits. On Full or Closed the value is dropped.
    SendResult try_send(T value) {
        if (!m_state)
            return SendResult::Closed;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return SendResult::Closed;
            if (m_state->items.size() >= m_state->capacity)
                return SendResult::Full;
            m_state->items.push_back(std::move(value));
        }
        m_state->readable.notify_one();
        return SendResult::Sent;
    }

    // True while the queue is open and holds as many values as it may: a send now would be
    // refused as Full.
    bool is_full() const {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive && m_state->items.size() >= m_state->capacity;
    }

    // Drops this sending end now (the destructor does the same).
    void reset() {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->readable.notify_all();
        m_state.reset();
    }

    explicit operator bool() const { return m_state != nullptr; }

  private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    void add_sender() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T> class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        reset();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~Receiver() { reset(); }

    // Waits as long as needed; Closed once every sender is gone and the queue is empty.
    std::expected<T, RecvError> recv() { return recv_until({}, false); }

    // Waits at most `timeout`.
    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout, true);
    }

    std::expected<T, RecvError> try_recv() { return recv_for({}); }

    std::size_t size() const {
        if (!m_state)
            return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->items.size();
    }

    // Drops the receiving end now: senders see Closed, and what waits is freed.
    void reset() {
        if (!m_state)
            return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->items);
        }
        m_state.reset();
    }

  private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline, bool timed) {
        if (!m_state)
            return std::unexpected(RecvError::Closed);
        std::unique_lock lock(m_state->mutex);
        auto ready = [&] { return !m_state->items.empty() || m_state->senders == 0; };
        if (timed) {
            if (!m_state->readable.wait_until(lock, deadline, ready))
                return std::unexpected(RecvError::Timeout);
        } else {
            m_state->readable.wait(lock, ready);
        }
        if (m_state->items.empty())
            return std::unexpected(RecvError::Closed);
        T value = std::move(m_state->items.front());
        m_state->items.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// Makes a queue that holds at most `capacity` waiting values (at least 1).
template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace tarnwick::capture
