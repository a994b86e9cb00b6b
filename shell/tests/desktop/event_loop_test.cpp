// The window layer's event loop on a real display: the order of the first and last events, user
// events from other threads, window events, and sends after the end.
#include "shell/window/event_loop.h"
#include "shell/window/window.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tarnwick::shell::window;

// One user event: the sending thread's index and its running number there; thread -1 marks the
// single event queued before the loop runs.
struct Sent {
    int thread;
    int number;
};

using Loop = EventLoop<Sent>;

TEST(EventLoop, FirstAndLastEventsFrameUserEventsFromEveryThread) {
    auto loop = Loop::create();
    ASSERT_TRUE(loop) << loop.error().message;
    auto proxy = (*loop)->create_proxy();
    ASSERT_TRUE(proxy.send(Sent{-1, 0})); // queued before the loop runs: still after the first event

    constexpr int THREADS = 4, EACH = 200;
    std::vector<std::string> kinds;
    // The number each thread should send next; order is checked only within a thread, since the
    // four threads interleave freely.
    std::vector<int> next(THREADS, 0);
    bool in_order = true;
    int received = 0;
    std::vector<std::thread> senders;
    int code = (*loop)->run([&](Event<Sent>&& event, ControlFlow& flow) {
        flow.set_wait();
        // The senders start from inside the handler, so every send lands while the loop is
        // running; the expected kinds show only the Init start arrives.
        if (auto* start = std::get_if<NewEvents>(&event)) {
            kinds.push_back(start->cause == StartCause::Init ? "init" : "new");
            for (int t = 0; t < THREADS; ++t)
                senders.emplace_back([proxy, t] {
                    for (int i = 0; i < EACH; ++i)
                        proxy.send(Sent{t, i});
                });
        } else if (auto* user = std::get_if<UserEventOf<Sent>>(&event)) {
            // Records runs rather than events: any number of user events in a row leave one "user"
            // entry between "init" and "destroyed".
            if (kinds.back() != "user")
                kinds.push_back("user");
            // Skips the pre-run event so that `received` counts only the threads' 4 × 200 = 800
            // sends, the 800th setting exit code 7.
            if (user->event.thread >= 0) {
                in_order = in_order && user->event.number == next[user->event.thread]++;
                if (++received == THREADS * EACH)
                    flow.set_exit(7);
            }
        } else if (std::holds_alternative<LoopDestroyed>(event)) {
            kinds.push_back("destroyed");
            // Setting wait here must not undo the exit: `code` is still expected to be 7.
            flow.set_wait(); // too late to take the exit back
        }
    });
    // Joined only after run returns; by then all 800 sends have been received.
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(kinds, (std::vector<std::string>{"init", "user", "destroyed"}));
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, THREADS * EACH);
    // A send after run has ended reports failure instead of queueing.
    EXPECT_FALSE(proxy.send(Sent{0, 0})); // the loop has ended
}

TEST(EventLoop, CloseRequestIsAnEventAndTheWindowStays) {
    auto loop = Loop::create();
    ASSERT_TRUE(loop);
    WindowAttributes attributes;
    attributes.title = "event loop test";
    auto window = Window::create(**loop, attributes);
    ASSERT_TRUE(window) << window.error().message;
    std::vector<WindowEventKind> seen;
    WindowId from = 0;
    bool asked_to_close = false;
    int code = (*loop)->run([&](Event<Sent>&& event, ControlFlow& flow) {
        if (auto* window_event = std::get_if<WindowEvent>(&event)) {
            seen.push_back(window_event->kind);
            from = window_event->window;
            if (window_event->kind == WindowEventKind::CloseRequested)
                flow.set_exit(0);
            else if (!asked_to_close && window_event->kind == WindowEventKind::Resized) {
                asked_to_close = true;
                gtk_window_close((*window)->gtk_window());
            }
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(from, (*window)->id());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), WindowEventKind::CloseRequested);
    // The loop reports the close request but does not hide the window; it stays visible unless the
    // handler acts.
    EXPECT_TRUE((*window)->is_visible()); // closing is the handler's decision
}

// One configure event that both moves and resizes the window: two window events in a row.
static gboolean emit_move_and_resize(gpointer gtk) {
    GdkEvent* configure = gdk_event_new(GDK_CONFIGURE);
    configure->configure.x = 123;
    configure->configure.y = 45;
    configure->configure.width = 321;
    configure->configure.height = 234;
    gboolean handled = FALSE;
    g_signal_emit_by_name(gtk, "configure-event", configure, &handled);
    gdk_event_free(configure);
    // Returning G_SOURCE_REMOVE makes the idle source fire once, so one configure event is emitted
    // per call.
    return G_SOURCE_REMOVE;
}

TEST(EventLoop, AHandlerMayDestroyTheWindowThatSentTheEvent) {
    auto loop = Loop::create();
    ASSERT_TRUE(loop);
    auto made = Window::create(**loop, WindowAttributes{.title = "destroyed in its handler"});
    ASSERT_TRUE(made);
    std::unique_ptr<Window> window = std::move(*made);
    auto proxy = (*loop)->create_proxy();
    std::vector<WindowEventKind> seen;
    int code = (*loop)->run([&](Event<Sent>&& event, ControlFlow& flow) {
        if (std::holds_alternative<NewEvents>(event)) {
            // Scheduled from NewEvents so the configure event is emitted while the loop runs.
            g_idle_add(emit_move_and_resize, window->gtk_window());
        } else if (auto* window_event = std::get_if<WindowEvent>(&event)) {
            seen.push_back(window_event->kind);
            // The window is destroyed on the first event, Resized; the test passes only if Moved
            // from the same configure still follows.
            window.reset();
            proxy.send(Sent{0, 0}); // ends the test should the second event never come
            if (window_event->kind == WindowEventKind::Moved)
                flow.set_exit(0);
        } else if (std::holds_alternative<UserEventOf<Sent>>(event) && !window) {
            // Reached only when the window is gone and Moved never came, so the run ends with 1
            // and fails instead of hanging.
            flow.set_exit(1);
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::Resized, WindowEventKind::Moved}));
}
