#pragma once

#include "shell/page/page_messages.h"

#include <functional>
#include <memory>
#include <string>

// Desktop notifications through the freedesktop notification service on the session bus. Every
// call and signal runs on the main context: a notification costs no thread, only a small entry
// until the service reports its action or its closing.
namespace tarnwick::shell {

class Notifications {
  public:
    // `on_click` gets the page's id of a notification whose default action was invoked.
    explicit Notifications(std::function<void(const std::string& id)> on_click);
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // Shows the notification without waiting. "notification: {}" is logged as a warning when it
    // can't be shown. Main thread only.
    void show(page::Notify request);

    // Notifications shown and not yet clicked or closed, and calls not yet answered.
    std::size_t pending() const;

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace tarnwick::shell
