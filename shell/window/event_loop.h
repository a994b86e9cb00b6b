#pragma once

#include "core/error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <glib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

// The event loop of the window layer: one per process, on the main thread, over the default GLib
// main context. Its handler sees, in this order: NewEvents{Init} once, then window events and user
// events as they come, and LoopDestroyed once after a handler asked to exit.
namespace tarnwick::shell::window {

using WindowId = std::uint64_t;

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Unfocused };

struct WindowEvent {
    WindowId window;
    WindowEventKind kind;
};

enum class StartCause { Init, WaitCancelled };

struct NewEvents {
    StartCause cause;
};

template <typename T> struct UserEventOf { T event; };

struct LoopDestroyed {};

template <typename T> using Event = std::variant<NewEvents, WindowEvent, UserEventOf<T>, LoopDestroyed>;

// What the loop does after the handler returns. Exit is final: once a branch asked for it, later
// requests to wait change nothing.
class ControlFlow {
  public:
    void set_wait() {}
    void set_exit(int code) {
        if (!m_exit)
            m_exit_code = code;
        m_exit = true;
    }
    bool exit_requested() const { return m_exit; }
    int exit_code() const { return m_exit_code; }

  private:
    bool m_exit = false;
    int m_exit_code = 0;
};

// The queue behind every proxy. Any thread may push; only the loop's thread pops. Once closed,
// pushes fail and what was queued is dropped.
template <typename T> class UserEventQueue {
  public:
    // `context` is woken after every push; nullptr for a queue that nobody waits on (tests).
    explicit UserEventQueue(GMainContext* context) : m_context(context) {}

    bool push(T event) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return false;
            m_events.push_back(std::move(event));
        }
        if (m_context)
            g_main_context_wakeup(m_context);
        return true;
    }

    std::optional<T> pop() {
        std::lock_guard lock(m_mutex);
        if (m_events.empty())
            return std::nullopt;
        T event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

    bool has_events() const {
        std::lock_guard lock(m_mutex);
        return !m_events.empty();
    }

    void close() {
        std::deque<T> dropped;
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_events);
    }

  private:
    GMainContext* m_context;
    mutable std::mutex m_mutex;
    std::deque<T> m_events;
    bool m_closed = false;
};

// A sender's handle on the loop. Copyable; every thread keeps its own clone. send() never blocks
// (a short lock around a queue) and answers false once the loop has ended: the event is dropped.
template <typename T> class EventLoopProxy {
  public:
    explicit EventLoopProxy(std::shared_ptr<UserEventQueue<T>> queue) : m_queue(std::move(queue)) {}

    bool send(T event) const { return m_queue->push(std::move(event)); }
    EventLoopProxy clone() const { return *this; }

  private:
    std::shared_ptr<UserEventQueue<T>> m_queue;
};

namespace detail {

// The part that windows share with the loop: ids and the way back for their events.
struct LoopCore {
    WindowId next_window_id = 1;
    std::function<void(WindowEvent)> deliver_window_event; // empty while the loop doesn't run
};

// Makes sure GTK is initialised; false when there is no display.
bool init_toolkit();

} // namespace detail

// The class part of every window's WM_CLASS, whatever the executable is called (a test build, an
// AppImage's file name): what desktop entries match windows by. Once the loop is created (GTK's
// start sets its own), before the first window.
void set_window_class(const char* name);

namespace detail {

// A GSource on the default main context that calls `dispatch` while `ready` says so.
GSource* attach_user_event_source(std::function<bool()> ready, std::function<void()> dispatch);
void destroy_user_event_source(GSource* source);

} // namespace detail

// What windows are created against. The loop itself is one.
class EventLoopTarget {
  public:
    const std::shared_ptr<detail::LoopCore>& core() const { return m_core; }

  protected:
    EventLoopTarget() : m_core(std::make_shared<detail::LoopCore>()) {}

  private:
    std::shared_ptr<detail::LoopCore> m_core;
};

template <typename T> class EventLoop : public EventLoopTarget {
  public:
    using Handler = std::function<void(Event<T>&&, ControlFlow&)>;

    // The queue a loop serves. Made ahead of the loop, it takes events while the toolkit is still
    // starting; the loop dispatches them once it runs.
    static std::shared_ptr<UserEventQueue<T>> create_queue() {
        return std::make_shared<UserEventQueue<T>>(g_main_context_default());
    }

    // Fails when GTK cannot be initialised (no display).
    static core::Result<std::unique_ptr<EventLoop>>
    create(std::shared_ptr<UserEventQueue<T>> queue = create_queue()) {
        if (!detail::init_toolkit())
            return core::make_error("cannot open a display");
        return std::unique_ptr<EventLoop>(new EventLoop(std::move(queue)));
    }

    EventLoopProxy<T> create_proxy() const { return EventLoopProxy<T>(m_queue); }

    // Runs until the handler asks to exit; returns the exit code. Main thread only, once.
    int run(Handler handler) {
        m_handler = std::move(handler);
        core()->deliver_window_event = [this](WindowEvent event) { dispatch(Event<T>(event)); };
        GSource* source = detail::attach_user_event_source([this] { return m_queue->has_events(); },
                                                           [this] { dispatch_user_events(); });
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        m_loop = loop;
        dispatch(Event<T>(NewEvents{StartCause::Init}));
        if (!m_flow.exit_requested())
            g_main_loop_run(loop);
        m_loop = nullptr;
        g_main_loop_unref(loop);
        core()->deliver_window_event = nullptr;
        detail::destroy_user_event_source(source);
        m_queue->close();
        m_pending.clear();
        m_handler(Event<T>(LoopDestroyed{}), m_flow);
        m_handler = nullptr;
        return m_flow.exit_code();
    }

  private:
    explicit EventLoop(std::shared_ptr<UserEventQueue<T>> queue) : m_queue(std::move(queue)) {}

    // Handlers may cause GTK to emit signals synchronously; an event that arrives while the
    // handler runs waits until it returns, so the handler never runs re-entrantly.
    void dispatch(Event<T>&& event) {
        if (m_flow.exit_requested())
            return;
        if (m_in_handler) {
            m_pending.push_back(std::move(event));
            return;
        }
        m_in_handler = true;
        m_handler(std::move(event), m_flow);
        while (!m_pending.empty() && !m_flow.exit_requested()) {
            Event<T> next = std::move(m_pending.front());
            m_pending.pop_front();
            m_handler(std::move(next), m_flow);
        }
        m_in_handler = false;
        if (m_flow.exit_requested() && m_loop)
            g_main_loop_quit(m_loop);
    }

    // A bounded batch per turn, so a flood of events doesn't starve the toolkit.
    void dispatch_user_events() {
        for (int i = 0; i < 64 && !m_flow.exit_requested(); ++i) {
            std::optional<T> event = m_queue->pop();
            if (!event)
                return;
            dispatch(Event<T>(UserEventOf<T>{std::move(*event)}));
        }
    }

    std::shared_ptr<UserEventQueue<T>> m_queue;
    Handler m_handler;
    ControlFlow m_flow;
    GMainLoop* m_loop = nullptr;
    bool m_in_handler = false;
    std::deque<Event<T>> m_pending;
};

} // namespace tarnwick::shell::window
